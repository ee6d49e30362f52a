#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::Program;
using testing_support::RunToEnd;

std::string Expected() {
    std::string expected;
    for (int pass = 0; pass < 10; ++pass) expected += "111\n222\n333\n";
    return expected;
}

TEST(EventLockDemo, PrintsTheRingInOrderEveryTime) {
    for (int run = 0; run < 100; ++run) {
        const auto outcome =
            RunToEnd(Program("event_lock_demo"),
                     run % 2 == 0 ? std::vector<std::string>{} : testing_support::kStrayArguments);
        ASSERT_EQ(outcome.out, Expected()) << "run " << run;
        ASSERT_EQ(outcome.exitStatus, 0) << "run " << run;
        ASSERT_EQ(outcome.err, "");
    }
}

TEST(EventLockDemo, CompletesOnTwoCoresAlthoughItsWorkersSpin) {
    // Three spinning workers on two processors still hand on, one scheduler
    // tick or so per turn.
    for (int run = 0; run < 5; ++run) {
        const auto outcome = RunToEnd("/usr/bin/taskset", {"-c", "0,1", Program("event_lock_demo")},
                                      std::chrono::seconds(60));
        ASSERT_EQ(outcome.out, Expected()) << "run " << run << outcome.err;
        ASSERT_EQ(outcome.exitStatus, 0);
    }
}

TEST(EventLockDemo, AnEventThatCannotBeCreatedIsReportedBeforeAnyOutput) {
    testing_support::ChildProcess holder(OBJECT_PROBE);
    holder.WriteInput("semaphore EventC 1 1\n");
    ASSERT_EQ(holder.NextLine(std::chrono::seconds(10)).rfind("ok", 0), 0u);
    const auto outcome = RunToEnd(Program("event_lock_demo"));
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "cannot create the event \"EventC\": the name is in use by a semaphore\n");
}

}  // namespace
