#include "worker_thread.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct WorkerStart {
    WorkerProcedure procedure;
    void* argument;
};

// _beginthreadex wants the system's calling convention and a result; the
// workers have neither.
unsigned __stdcall RunWorker(void* raw) {
    auto* start = static_cast<WorkerStart*>(raw);
    const WorkerStart copy = *start;
    delete start;
    copy.procedure(copy.argument);
    return 0;
}

}  // namespace

// Not _beginthread: the runtime closes the handle that one returns as soon as
// the thread ends, so a later wait could meet a closed or reused handle. The
// handle _beginthreadex returns is the caller's until it closes it.
HANDLE StartWorkerThread(WorkerProcedure procedure, void* argument) {
    auto* start = new WorkerStart{procedure, argument};
    const std::uintptr_t started = _beginthreadex(nullptr, 0, RunWorker, start, 0, nullptr);
    if (started == 0) {
        delete start;
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(started);
}

// The system closes the process's handles, its named objects' included.
void EndWhileWorkersRun(int status) { std::_Exit(status); }
