// Error reports. Not kernel operations of the original platform, but both
// backends provide them (win32/error_report.cpp, linux_backend/error_report.cpp),
// so that the framework reports a failure the same way on both.
#pragma once

#include <string>

#include "platform.h"

// One line that says why the last call failed. On Windows: the system's own
// message for the code in GetLastError, and the code. On Linux: the detail of
// what failed when the layer recorded one, its control characters and bytes
// that are not UTF-8 written as escapes (as named_objects shows them), else
// the meaning of the code.
std::string DescribeLastError();

// `text` as UTF-8 for an error line; values that are not characters (unpaired
// surrogates) become U+FFFD.
std::string TextForReport(LPCWSTR text);

// The name error lines begin with. On Windows: the program module's file name
// without its directory and ".exe", not the command line's first word, which
// on that system is whatever the starting process wrote there (a path, quotes,
// with or without the extension). On Linux: the last part of the name the
// program was started under (argv[0]), as command-line tools name themselves,
// so a copy or a link under another name reports under that name; the file
// that was run (/proc/self/exe) when argv[0] gives none. Valid before the entry
// function, in global constructors, too.
std::string ProgramName();
