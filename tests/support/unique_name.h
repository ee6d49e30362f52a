// Object names that no other test, run or program uses.
#pragma once

#include <string>

namespace testing_support {

// "<stem>-<pid>-<n>", different on every call.
std::wstring UniqueName(const std::wstring& stem);

// The same as UTF-8, for passing to another process.
std::string Narrow(const std::wstring& text);

}  // namespace testing_support
