// Starting a worker thread: the one step of the frame in which the two systems'
// runtimes differ in a way the frame cannot ignore. Each backend provides it.
#pragma once

#include "platform.h"

using WorkerProcedure = void (*)(void*);

// Runs `procedure(argument)` on a new thread with the default stack size.
// Returns a handle that the caller owns: it stays valid until the caller closes
// it, however soon the thread ends, and a wait on it returns once the thread
// has finished. Null when no thread could be started, the reason then in
// GetLastError.
HANDLE StartWorkerThread(WorkerProcedure procedure, void* argument);
