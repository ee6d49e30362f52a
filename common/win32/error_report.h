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
