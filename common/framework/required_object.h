// The programs cannot do their work without their kernel objects, so a failed
// creation ends the program before it prints anything of its demonstration.
#pragma once

#include "platform.h"

// Returns `handle` when it is an object; otherwise writes one line to standard
// error (see error_line.h) naming the object and the reason, and ends the
// process with status 2.
HANDLE RequireObject(HANDLE handle, const char* kind, LPCWSTR name);

inline constexpr int kObjectFailureExitStatus = 2;
