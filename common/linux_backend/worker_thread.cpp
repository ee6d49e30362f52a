#include "worker_thread.h"

#include <cstdint>

// The layer's _beginthread already returns a handle that the caller owns.
HANDLE StartWorkerThread(WorkerProcedure procedure, void* argument) {
    const std::uintptr_t started = _beginthread(procedure, 0, argument);
    if (started == ~static_cast<std::uintptr_t>(0)) return nullptr;
    return reinterpret_cast<HANDLE>(started);
}
