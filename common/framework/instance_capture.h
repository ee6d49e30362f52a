// The one step of an instance-limit copy that a trace of its run marks: its
// attempt to capture the program's object.
#pragma once

#include "framework/object_lock.h"

// Returns lock.Lock(milliseconds); a traced run records whether the copy
// captured its object or was refused.
BOOL CaptureInstance(ObjectLock& lock, DWORD milliseconds);
