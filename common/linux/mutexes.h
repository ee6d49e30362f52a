// Mutexes, named or unnamed, owned by threads.
#pragma once

#include "linux/object_names.h"
#include "linux/win32_types.h"

// Creates the mutex `name`, or opens it when it exists (its state is kept,
// `initial_owner` is ignored and GetLastError returns ERROR_ALREADY_EXISTS).
// With `initial_owner` the creating thread owns the new mutex from the instant
// the name exists: no other process can obtain it first. NULL or "" gives an
// unnamed mutex. NULL with the reason in GetLastError on failure;
// ERROR_INVALID_HANDLE when the name is held by another kind.
//
// A wait obtains the mutex when no other thread owns it; the owner may obtain
// it again and must release it as often. A successful wait synchronises with
// the release that made the mutex free: what the releasing thread wrote before
// it released is visible to the new owner.
//
// When the owning thread ends owning it, however it ends (returns, is killed
// with its process, calls exec), the mutex is abandoned: the next waiter
// obtains it at once and its wait returns WAIT_ABANDONED. The same happens when
// the owning thread closes its process's last handle to the mutex. A thread
// or process that is later given the ended owner's id owns nothing of it. A
// thread may own at most 2048 robust mutexes for its end to abandon them all
// (the kernel's limit on a thread's robust list); the rest stay owned by the
// ended thread, and only a newcomer given its id could obtain one. When
// another thread of the process owns the mutex as the last handle is closed,
// the mutex stays owned (and its memory mapped) until that thread ends or
// releases it through a handle opened again; so does a thread that obtains it
// afterwards through a wait that was in progress at the close. Which thread
// closes decides, at the close, never whichever call ends last. The name goes
// with the last handle on the machine: while another process still holds it,
// opening it again gives the same mutex, which that thread still owns and
// releases (or takes again) through the new handle; once none does, the open
// makes a new mutex.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);

// Gives up one level of ownership. Fails with ERROR_NOT_OWNER, changing
// nothing, for a thread that does not own the mutex.
//
// Unlike the platform, the last release wakes a thread asleep on the mutex
// but does not hand the mutex to it: whichever thread takes it first owns it,
// the releasing thread included (a faster pass under contention). Once a
// thread has slept on the mutex for about a millisecond, though, the
// releases go to the sleepers in the order they fell asleep, and a thread
// that comes for the mutex (the releaser included) waits behind them: no
// wait lasts much more than a millisecond plus the holds of the threads
// ahead of it, also while a holder takes the mutex back in a loop (see
// common/linux/README.md, "Where the layer differs on purpose").
BOOL ReleaseMutex(HANDLE mutex);
