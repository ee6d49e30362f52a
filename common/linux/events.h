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
// object of another kind, ERROR_TOO_MANY_OPEN_FILES when 4096 processes have
// the name open.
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
// A thread whose process ends (returns, is killed or calls exec) while it
// waits on a named auto-reset event no longer counts as waiting: a later set
// releases another waiting thread or, with none, leaves the event signalled.
// A release handed to such a thread before it took it (its process stopped,
// say, then killed) is handed on, as a set made at that moment would be, once
// the layer finds the thread gone: at the next wait that finds the event
// unsignalled, or within a 200 ms sleep slice of a thread already asleep on
// it. A thread of a stopped process still waits: a set may release it, and
// the release waits for it to continue.

BOOL SetEvent(HANDLE event);

// Unsignals the event. It cannot take back a release that a set has made.
BOOL ResetEvent(HANDLE event);
