// Where the programs under test, and the tests' own programs, are.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline std::string Program(const std::string& name) { return std::string(BIN_DIR) + "/" + name; }

// Programs built for the tests alone, which stay out of the programs' bin/.
inline std::string TestProgram(const std::string& name) {
    return std::string(TEST_BIN_DIR) + "/" + name;
}

// Arguments that must change nothing in any program.
inline const std::vector<std::string> kStrayArguments = {"--help", "-x", "two words", "\xC3\xA9"};

}  // namespace testing_support
