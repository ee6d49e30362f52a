// Threads: starting one, pausing, and the caller's identity.
#pragma once

#include <cstdint>

#include "linux/win32_types.h"

// Runs `procedure(argument)` on a new thread with the default stack size when
// `stack_size` is 0. Returns a handle on which WaitForSingleObject returns once
// the thread has finished, or -1 (errno and GetLastError set) when no thread
// could be started. Unlike the original runtime, the handle is not closed when
// the thread ends: it stays valid until CloseHandle, so a wait can never meet a
// closed or reused handle however quickly the thread finishes. A wait that
// returns WAIT_OBJECT_0 synchronises with the thread's end: everything the
// thread wrote is visible to the waiter.
std::uintptr_t _beginthread(void (*procedure)(void*), unsigned stack_size, void* argument);

// Pauses the calling thread for at least `milliseconds` (INFINITE: for ever).
void Sleep(DWORD milliseconds);

// The calling thread's identifier, unique among the live threads of the system.
DWORD GetCurrentThreadId();

// The calling process's identifier (its pid), without a system call.
DWORD GetCurrentProcessId();
