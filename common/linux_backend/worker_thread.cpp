#include "worker_thread.h"

#include <cstdint>
#include <cstdlib>

// The layer's _beginthread already returns a handle that the caller owns.
HANDLE StartWorkerThread(WorkerProcedure procedure, void* argument) {
    const std::uintptr_t started = _beginthread(procedure, 0, argument);
    if (started == ~static_cast<std::uintptr_t>(0)) return nullptr;
    return reinterpret_cast<HANDLE>(started);
}

// The layer and the trace writer register what a process's end lets go of
// for quick_exit too.
void EndWhileWorkersRun(int status) { std::quick_exit(status); }
