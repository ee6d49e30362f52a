// Events, named or unnamed.
#pragma once

#include "posix/win32_types.h"

// Creates the event `name`, or opens it when it exists: its current state is
// then kept, the values passed are ignored, and GetLastError returns
// ERROR_ALREADY_EXISTS. A manual-reset event stays signalled until
// ResetEvent; an auto-reset one releases one waiter and unsignals itself.
// NULL or "" gives an unnamed event. Returns NULL with the reason in
// GetLastError when it fails: ERROR_INVALID_HANDLE when the name is held by an
// object of another kind.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);

// Signals the event: every thread waiting on a manual-reset event at that
// moment is released, even if the event is reset before it runs again.
BOOL SetEvent(HANDLE event);

// Unsignals the event.
BOOL ResetEvent(HANDLE event);
