// Checks that several program tests make the same way.
#pragma once

#include <string>

namespace testing_support {

// `times` times over the lines "<first>\n<second>\n<third>\n".
std::string RepeatedLines(const std::string& first, const std::string& second,
                          const std::string& third, int times);

// Runs `program` `runs` times, every other run with stray arguments, and
// expects exactly `expected` on standard output, nothing on standard error
// and status 0 every time.
void ExpectSameOutputEveryRun(const std::string& program, const std::string& expected, int runs);

// While another process holds an object opened by `probe_command` (an object
// probe command), runs `program` and expects it to print `error_line` on
// standard error, nothing on standard output, and end with status 2.
void ExpectBlockedObjectReported(const std::string& program, const std::string& probe_command,
                                 const std::string& error_line);

}  // namespace testing_support
