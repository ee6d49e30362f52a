// Events, named or unnamed.
#pragma once

#include "linux/object_names.h"
#include "linux/win32_types.h"

// Creates the event `name`, or opens it when it exists: its current state is
// then kept, the values passed are ignored, and GetLastError returns
// ERROR_ALREADY_EXISTS. A manual-reset event stays signalled until
// ResetEvent; an auto-reset one releases one waiter and unsignals itself.
// NULL or "" gives an unnamed event. Returns NULL with the reason in
// GetLastError when it fails: ERROR_INVALID_HANDLE when the name is held by an
// object of another kind.
//
// A successful wait synchronises with the SetEvent that released it: what the
// setting thread wrote before the set is visible to the released thread.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);

// Signals the event. Every thread waiting on a manual-reset event at that
// moment is released, and one thread waiting on an auto-reset event is
// released (the event then stays unsignalled), even if the event is reset
// before the released thread runs again. The release of an auto-reset event
// goes to a thread that was waiting at the set, never to a wait that began
// after it (the setting thread's own wait right after the set included); a
// thread already released counts as no longer waiting for a later set, even
// before it runs again. With nobody waiting, an auto-reset event stays signalled until a
// wait takes it or ResetEvent.
//
// Known limits of a named auto-reset event (common/linux/README.md, "Known
// limits"): a process that ends while one of its threads is asleep on it
// stays counted as waiting, so the next set releases that gone thread and
// leaves the event unsignalled (one set per such thread is lost). A thread
// kept from running (its process stopped) across exactly a multiple of 2048
// sets that each released a thread, with other threads asleep on the event
// that no set has released yet, may sleep on after a set released it, until a
// further set that releases a thread, or its own time limit; its release then
// goes to the others. Alone, or with every sleeper released, it takes its
// release at once.

BOOL SetEvent(HANDLE event);

// Unsignals the event. It cannot take back a release that a set has made.
BOOL ResetEvent(HANDLE event);
