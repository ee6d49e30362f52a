// Mutexes, named or unnamed, owned by threads.
#pragma once

#include "posix/win32_types.h"

// Creates the mutex `name`, or opens it when it exists (its state is kept,
// `initial_owner` is ignored and GetLastError returns ERROR_ALREADY_EXISTS).
// With `initial_owner` a creating thread owns the new mutex at once.
// NULL or "" gives an unnamed mutex. NULL with the reason in GetLastError on
// failure; ERROR_INVALID_HANDLE when the name is held by another kind.
//
// A wait obtains the mutex when no other thread owns it; the owner may obtain
// it again and must release it as often. When the owning thread's process ends
// (however it ends) or a thread started by _beginthread ends while owning it,
// the mutex is abandoned: the next waiter obtains it and its wait returns
// WAIT_ABANDONED.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);

// Gives up one level of ownership. Fails with ERROR_NOT_OWNER for a thread
// that does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);
