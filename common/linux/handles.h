// Handles: waiting on any object, and letting a handle go.
#pragma once

#include "linux/win32_types.h"

// Not a handle here. (On Windows the same value also stands for the current
// process, which a wait then waits on; unsupported here: every call refuses
// it with ERROR_INVALID_HANDLE, CloseHandle included.)
inline HANDLE const INVALID_HANDLE_VALUE =
    reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0));

// Waits until the object is signalled (a thread has finished, an event is set,
// a mutex or a semaphore unit is obtained) or `milliseconds` have passed on the
// monotonic clock, never less. Returns WAIT_OBJECT_0, WAIT_ABANDONED (a mutex
// whose owner ended without releasing it; the caller now owns it), WAIT_TIMEOUT,
// or WAIT_FAILED with the reason in GetLastError. What a successful wait
// synchronises with is said with each kind (events.h, mutexes.h,
// semaphores.h, threads.h).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Lets the handle go. A named object lasts while any process holds a handle to
// it. In a child made by fork this is the one call that takes a handle from
// before the fork (see linux/internal/kernel_object.h).
// Closing the last handle while another thread waits on it (a program's own
// race, as on Windows) leaves that wait on its object: it ends at its limit,
// or when a process that still has the name signals the object. The object
// goes once every call on it has returned.
BOOL CloseHandle(HANDLE handle);
