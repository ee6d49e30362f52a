#include "trace/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "linux/internal/pre_main.h"
#include "linux/internal/program_name.h"
#include "linux/internal/thread_safety.h"
#include "trace/events.h"
#include "trace/handle_names.h"
#include "trace/recorders.h"
#include "trace/thread_log.h"
#include "trace/trace.h"
#include "trace/trace_file.h"

namespace trace {

bool g_on = false;

namespace {

// Around fork(): the writer's locks are never held in the child by a thread it
// does not have, and the child drops what the forking thread had collected
// (the parent writes it) and traces nothing, so the parent's file gets neither
// a second copy of its events nor a second end.
void HoldForFork() ACQUIRE(g_namesMutex, g_fileMutex) {
    LockNamesForFork();
    LockFileForFork();
}

void ReleaseAfterFork() RELEASE(g_namesMutex, g_fileMutex) {
    UnlockFileAfterFork();
    UnlockNamesAfterFork();
}

void StopInForkChild() RELEASE(g_namesMutex, g_fileMutex) {
    g_on = false;
    g_layerHooks = nullptr;
    DropThreadLogInForkChild();
    DropFileInForkChild();
    UnlockNamesAfterFork();
}

// Runs after the destructors of the programs' globals, which release what the
// programs still hold, and after the layer has let go of what they left open
// (the order is in pre_main.h), or at a quick_exit(), which runs none. Threads
// still running lose what they have not written.
[[gnu::destructor(linux_layer::after_exit::kTraceFinish)]] void FinishTrace() {
    if (!g_on) return;
    ThreadLog& log = Log();
    ProcessExit(log, Now());
    // The last event closes the array: its ",\n" gives way to "]".
    WriteLast(log.data, log.used - 2);
    log.used = 0;
}

}  // namespace

void StartFromEnvironment() {
    const char* directory = std::getenv("SYNC_DEMOS_TRACE");
    if (directory == nullptr || *directory == '\0') return;
    g_pid = static_cast<long>(getpid());
    const std::string program = linux_layer::ProgramName();
    if (!OpenFile(std::string(directory) + "/" + program + "-" + std::to_string(g_pid) + ".json")) {
        return;
    }
    pthread_atfork(HoldForFork, ReleaseAfterFork, StopInForkChild);
    // Registered before the layer's (at its first open), so run after it.
    std::at_quick_exit(FinishTrace);
    g_on = true;
    g_layerHooks = &kLayerRecorders;
    ProcessNamed(Log(), Now(), program.c_str());
}

}  // namespace trace
