// Object names that belong to one run of the benchmarks, so that they never
// meet the names of a demo or a test running beside them.
#pragma once

#include <string>

namespace bench {

// "layer-bench-<pid>-<what>-<n>", with a new n on every call.
std::wstring UniqueName(const wchar_t* what);

}  // namespace bench
