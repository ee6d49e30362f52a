// Starting worker threads and ending while they run: the steps of the frame in
// which the two systems' runtimes differ in a way the frame cannot ignore.
// Each backend provides them.
#pragma once

#include "platform.h"

using WorkerProcedure = void (*)(void*);

// Runs `procedure(argument)` on a new thread with the default stack size.
// Returns a handle that the caller owns: it stays valid until the caller closes
// it, however soon the thread ends, and a wait on it returns once the thread
// has finished. Null when no thread could be started, the reason then in
// GetLastError.
HANDLE StartWorkerThread(WorkerProcedure procedure, void* argument);

// Ends the process at once with `status` while workers may still run: no
// global destructor runs under them, but what the system lets go of at a
// process's end (its named objects, and on Linux its trace) is let go of.
[[noreturn]] void EndWhileWorkersRun(int status);
