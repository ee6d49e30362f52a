#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Program;
using testing_support::RunToEnd;

std::string Expected() {
    std::string expected;
    for (int pass = 0; pass < 10; ++pass) expected += "AAA\nBBB\nCCC\n";
    return expected;
}

TEST(EventSignalDemo, PrintsTheRingInOrderEveryTime) {
    for (int run = 0; run < 100; ++run) {
        const auto outcome =
            RunToEnd(Program("event_signal_demo"),
                     run % 2 == 0 ? std::vector<std::string>{} : testing_support::kStrayArguments);
        ASSERT_EQ(outcome.out, Expected()) << "run " << run;
        ASSERT_EQ(outcome.exitStatus, 0) << "run " << run;
        ASSERT_EQ(outcome.err, "");
    }
}

TEST(EventSignalDemo, ARunKilledMidRingLeavesNothingForTheNext) {
    for (const char* stopAt : {"AAA\n", "BBB\nCCC\nAAA\nBBB\n"}) {
        {
            // A pipe that is never read would stall the ring; this one is read.
            ChildProcess child(Program("event_signal_demo"));
            if (child.WaitForOutput(stopAt, std::chrono::seconds(10))) child.Signal(SIGKILL);
            child.Finish();
        }
        const auto outcome = RunToEnd(Program("event_signal_demo"));
        EXPECT_EQ(outcome.out, Expected());
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST(EventSignalDemo, AnEventThatCannotBeCreatedIsReportedBeforeAnyOutput) {
    // Another program holds "TestEventB" as a mutex, so the event cannot be made.
    testing_support::ChildProcess holder(OBJECT_PROBE);
    holder.WriteInput("mutex TestEventB 0\n");
    ASSERT_EQ(holder.NextLine(std::chrono::seconds(10)).rfind("ok", 0), 0u);
    const auto outcome = RunToEnd(Program("event_signal_demo"));
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "cannot create the event \"TestEventB\": the name is in use by a mutex\n");
}

}  // namespace
