// Where the programs under test are.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline std::string Program(const std::string& name) { return std::string(BIN_DIR) + "/" + name; }

// Arguments that must change nothing in any program.
inline const std::vector<std::string> kStrayArguments = {"--help", "-x", "two words", "\xC3\xA9"};

}  // namespace testing_support
