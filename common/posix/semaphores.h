// Semaphores, named or unnamed.
#pragma once

#include "posix/win32_types.h"

// The largest maximum count the layer supports.
inline constexpr LONG kSemaphoreMaximumLimit = 1024;

// Creates the semaphore `name` with a count of `initial_count` out of at most
// `maximum_count`, or opens it when it exists (its count is kept, the values
// passed are ignored and GetLastError returns ERROR_ALREADY_EXISTS). NULL or
// "" gives an unnamed semaphore. NULL with the reason in GetLastError on
// failure: ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum, 1 <=
// maximum <= kSemaphoreMaximumLimit; ERROR_INVALID_HANDLE when the name is
// held by another kind.
//
// A wait obtains one count when the count is above 0. The counts that a
// process has obtained and not given back come back when it ends, however it
// ends, or closes its last handle to the semaphore, even while other processes
// keep it open; a thread waiting for a count is woken to take them.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name);

// Gives back `release_count` counts, first those this process holds, and
// stores the count before the call in `previous_count` when not NULL. Fails
// with ERROR_TOO_MANY_POSTS, changing nothing, when the count would exceed
// the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);
