// Semaphores, named or unnamed.
#pragma once

#include "linux/object_names.h"
#include "linux/win32_types.h"

// The largest maximum count the layer supports (the platform allows up to
// LONG_MAX); a larger maximum fails with ERROR_INVALID_PARAMETER.
inline constexpr LONG kSemaphoreMaximumLimit = 1024;

// Creates the semaphore `name` with a count of `initial_count` out of at most
// `maximum_count`, or opens it when it exists (its count is kept, the values
// passed are ignored and GetLastError returns ERROR_ALREADY_EXISTS). NULL or
// "" gives an unnamed semaphore. NULL with the reason in GetLastError on
// failure: ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum, 1 <=
// maximum <= kSemaphoreMaximumLimit; ERROR_INVALID_HANDLE when the name is
// held by another kind.
//
// A wait obtains one unit of the count when the count is above 0. A successful
// wait synchronises with the release that gave the unit back.
//
// Beyond the platform: while every release of a named semaphore so far has
// given back units that the releasing process itself had taken (the way a lock
// or an instance limit uses it), the units that a process took and did not
// give back come back when it ends, however it ends, calls exec, or closes its
// last handle, even while other processes keep the semaphore open; a thread
// asleep on the semaphore takes them within a few milliseconds. At the close
// of the last handle they come back in the closing thread; a unit that a wait
// in progress at that close obtains meanwhile or afterwards stays taken, as
// on the platform, until the process ends or calls exec. (Where the give-back
// at that close and the one retried when the object goes both find the
// release lock held for over 10 ms each, by a process stopped inside a
// release, and such a wait obtained a unit, the units held at the close stay
// taken beside it until the process ends or calls exec too: see
// common/linux/README.md, "Known limits". Where the process
// opened the name again before that wait ended, its next last close gives the
// unit back; a handle opened after it counts the unit as one the process did
// not take.) From the first release of a unit that the releasing process did
// not take (a producer and a consumer, say), the semaphore is just a count, as
// on the platform, and an end gives nothing back: no count is ever invented.
// So a process that closes its last handle holding a unit, opens the name
// again and then releases that unit gives back one more unit than it holds,
// which the platform does not see: the semaphore gets one unit more than it
// would have there (or the release fails with ERROR_TOO_MANY_POSTS at the
// maximum, where the platform's succeeds), and is just a count from then on.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count,
                        LPCWSTR name);

// Gives back `release_count` units, whoever took them, and stores the count
// just before them in `previous_count` when not NULL: releases made at once
// are told the counts of one order of them, as if each had come alone. Fails
// with ERROR_TOO_MANY_POSTS, changing nothing, when the count would exceed
// the maximum, and with ERROR_INVALID_PARAMETER when `release_count` < 1.
//
// Unlike the platform, units released while threads sleep on the semaphore
// are not handed to them: the sleepers are woken, and whichever threads wait
// first take the units, the releasing thread included (a faster pass under
// contention). Once a thread has slept on the semaphore for about a
// millisecond, though, the released units go to the sleepers, and a thread
// that comes for a unit (the releaser included) waits beside them: no wait
// lasts much more than a millisecond plus the holds of those served first,
// also while holders take units back in a loop (see common/linux/README.md,
// "Where the layer differs on purpose"). A unit is never taken twice nor
// lost.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);
