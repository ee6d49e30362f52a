// The harness itself: a child that stops reading its input is an outcome the
// test sees, never a SIGPIPE that ends the test process.
#include "child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using testing_support::ChildOutcome;
using testing_support::ChildProcess;

constexpr auto kTimeout = std::chrono::seconds(10);

TEST(ChildProcess, InputToAChildThatNoLongerReadsIsReportedLost) {
    const struct {
        const char* name;
        const char* script;
        bool endFirst;
    } rows[] = {
        {"ended", "echo gone", true},
        {"input closed, still running", "exec <&-; echo closed; sleep 0.3", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess child("/bin/sh", {"-c", row.script});
        if (row.endFirst) {
            child.Finish(kTimeout);
        } else {
            ASSERT_TRUE(child.WaitForOutput("closed\n", kTimeout));
        }
        // More than a pipe holds, so that no buffer takes it for the child.
        child.WriteInput(std::string(1 << 20, 'x'));
        const ChildOutcome outcome = child.Finish(kTimeout);
        EXPECT_TRUE(outcome.inputLost);
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.signal, 0);
    }
}

TEST(ChildProcess, InputAChildReadsIsNotLost) {
    ChildProcess child("/bin/sh", {"-c", "wc -c"});
    child.WriteInput(std::string(1 << 20, 'x'));
    child.CloseInput();
    const ChildOutcome outcome = child.Finish(kTimeout);
    EXPECT_FALSE(outcome.inputLost);
    EXPECT_EQ(outcome.out, "1048576\n");
}

}  // namespace
