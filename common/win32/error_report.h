// Error reports. Not kernel operations of this system, but both backends
// provide them, so that the framework reports a failure the same way on both.
#pragma once

#include <string>

#include "win32/system_headers.h"

// One line that says why the last call failed: the system's own message for
// the code in GetLastError, and the code.
std::string DescribeLastError();

// `text` as UTF-8 for an error line; values that are not characters (unpaired
// surrogates) become U+FFFD.
std::string TextForReport(LPCWSTR text);

// The name error lines begin with: the program module's file name without its
// directory and ".exe". Not the command line's first word, which on this
// system is whatever the starting process wrote there (a path, quotes, with or
// without the extension), while the module's name is the program's own.
std::string ProgramName();
