// The programs cannot do their work without their kernel objects, so a failed
// creation ends the program before it prints anything of its demonstration.
#pragma once

#include "platform.h"

// Returns `handle` when it is an object; otherwise writes one line to standard
// error (see error_line.h) naming the object and the reason, and ends the
// process with status 2.
HANDLE RequireObject(HANDLE handle, const char* kind, LPCWSTR name);

// While one lives, RequireObject on its thread leaves an object that already
// has as many holders as the system can record (ERROR_TOO_MANY_OPEN_FILES: on
// Linux, 4096 processes hold a semaphore) without a handle instead, on which
// every wait fails: for the instance-limit programs, whose copy that cannot
// even open its object cannot capture it either and gives its own refusal.
class FullObjectsUncapturable {
  public:
    FullObjectsUncapturable();
    ~FullObjectsUncapturable();
    FullObjectsUncapturable(const FullObjectsUncapturable&) = delete;
    FullObjectsUncapturable& operator=(const FullObjectsUncapturable&) = delete;

  private:
    bool before_;
};

inline constexpr int kObjectFailureExitStatus = 2;
