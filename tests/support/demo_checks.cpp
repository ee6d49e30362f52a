/*
 * Runs whole programs to their end and turns what they print and how they exit into test
 * expectations.
 */
#include "demo_checks.h"

#include <gtest/gtest.h>

#include "child_process.h"
#include "probe.h"
#include "programs.h"

namespace testing_support {

std::string RepeatedLines(const std::string& first, const std::string& second,
                          const std::string& third, int times) {
    std::string lines;
    for (int i = 0; i < times; ++i) lines += first + "\n" + second + "\n" + third + "\n";
    return lines;
}

void ExpectSameOutputEveryRun(const std::string& program, const std::string& expected, int runs) {
    for (int run = 0; run < runs; ++run) {
        // Runs 0, 2 and 4 get no arguments and runs 1 and 3 get kStrayArguments, so `runs` must be
        // at least 2 to cover both.
        const auto outcome =
            RunToEnd(program, run % 2 == 0 ? std::vector<std::string>{} : kStrayArguments);
        // A run that went wrong says why: its status and standard error.
        ASSERT_EQ(outcome.out, expected)
            << "run " << run << ", status " << outcome.exitStatus << ", signal " << outcome.signal
            << ", standard error: " << outcome.err;
        ASSERT_EQ(outcome.err, "") << "run " << run;
        ASSERT_EQ(outcome.exitStatus, 0) << "run " << run;
    }
}

void ExpectBlockedObjectReported(const std::string& program, const std::string& probe_command,
                                 const std::string& error_line) {
    // Lives until this function returns, so its handle stays open while the program runs.
    Probe holder;
    // Matches only a leading "ok": an error, or the empty answer after a timeout, stops here
    // before the program starts.
    ASSERT_EQ(holder.Ask(probe_command).rfind("ok", 0), 0u);
    const auto outcome = RunToEnd(program);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, error_line);
}

}  // namespace testing_support
