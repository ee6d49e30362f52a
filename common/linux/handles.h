// Handles: waiting on any object, and letting a handle go.
//
// Calls from a signal handler (a Ctrl+C handler that sets a "stop" event, as
// programs ported from Windows do): SetEvent and ResetEvent may be called
// there, also when the handler interrupts another call of the layer on the
// same thread (handlers of several signals nested in one another, to any
// depth) and when it is the thread's first call; they take no lock and
// allocate nothing from the heap, and the interrupted call goes on with its
// own object. The thread's first call, and the first that nests more than
// three calls deep (and each three deeper), take a record of the handle
// table's, which may map a page, a system call (where none can be mapped the
// call fails with ERROR_NOT_ENOUGH_MEMORY). A refused call sets the thread's
// last error, which the interrupted code may be about to read: a handler
// that cares keeps it, as it keeps errno. Not in a traced run
// (SYNC_DEMOS_TRACE), whose writer takes a lock. No other call may be made
// from a handler: CreateEventW, CreateMutexW, CreateSemaphoreW and
// CloseHandle take the process's mutexes, a wait may sleep, and the waits
// and releases of mutexes and semaphores take the object's own locks, which
// the interrupted code may hold. Where the program races a close (a race of
// its own, as any use of a handle that is being closed), a handler's call
// may end by taking the table's lock and deleting, in the handler, every
// closed object that no call uses any more, also those other threads closed
// (a named one's deletion takes the locks of the process's named objects,
// and the deletion allocates and frees): when another thread closes the
// handle that call is on, or closed one that an earlier call of the thread
// was on as that call ended, and no outermost call of the thread on a
// handle has ended since outside the table's lock (the waits, sets, resets
// and releases are such calls; CloseHandle and the Create calls are not).
// A handler that interrupted a call of the layer must not end its thread
// (pthread_exit): the unwinding runs into the interrupted call, which has
// no cleanup for that point, and the process aborts.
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
