// The layer's side of the last error: a sentence on what failed, kept with the
// code for the error reports (error_report.h) to give.
#pragma once

#include <string>
#include <string_view>

#include "linux/internal/internal_only.h"
#include "linux/win32_types.h"

namespace linux_layer {

// Sets the last error and a sentence on what failed, for callers that report
// it. Allocates nothing, so a call from a signal handler may set it.
void SetLastErrorDetail(DWORD code, std::string_view detail);

// Sets the last error from a failed system call's errno value, with a detail
// of the form "<action> <object>: <the system's text for the error>". Taking
// the parts apart lets callers pass errno before anything can change it.
void SetLastErrorFromErrno(int error, const char* action, const std::string& object);

// The detail recorded with the last error, or an empty text.
std::string LastErrorDetail();

// Maps an errno value from a failed system call to the nearest error code.
DWORD ErrorCodeFromErrno(int error);

}  // namespace linux_layer
