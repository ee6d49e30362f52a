// The calling thread's last error, as the kernel interface reports it.
#pragma once

#include <string>

#include "posix/win32_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace posix {

// Sets the last error and a sentence on what failed, for callers that report it.
void SetLastErrorDetail(DWORD code, const std::string& detail);

// Sets the last error from a failed system call's errno value, with a detail
// of the form "<action> <object>: <the system's text for the error>". Taking
// the parts apart lets callers pass errno before anything can change it.
void SetLastErrorFromErrno(int error, const char* action, const std::string& object);

// The detail recorded with the last error, or an empty text.
std::string LastErrorDetail();

// Maps an errno value from a failed system call to the nearest error code.
DWORD ErrorCodeFromErrno(int error);

}  // namespace posix

// A short text that says why the last call failed: the detail of what failed
// when the layer recorded one, else the meaning of the code. Not a kernel operation of
// the original platform; both builds provide it for error reports.
std::string DescribeLastError();

// `text` as UTF-8 for an error line; values that are not characters become U+FFFD.
std::string TextForReport(LPCWSTR text);

// The name error lines begin with: the last part of the name the program was
// started under (argv[0]), as command-line tools name themselves, so a copy
// or a link under another name reports under that name; the file that was run
// (/proc/self/exe) when argv[0] gives none. Valid before the entry function,
// in global constructors, too.
std::string ProgramName();
