// The two ring programs, which share their checks: the same lines in the
// same order on every run, and a blocked event reported before any output.
// Each program's own case follows its shared ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>

#include "child_process.h"
#include "demo_checks.h"
#include "programs.h"

namespace {

using testing_support::Program;

struct RingProgram {
    const char* name;
    std::string expected;
    // The object probe command that holds one of its names as another kind,
    // and the line the program then writes.
    const char* blocker;
    const char* errorLine;
};

std::ostream& operator<<(std::ostream& out, const RingProgram& program) {
    return out << program.name;
}

const RingProgram kEventSignalDemo{
    "event_signal_demo", testing_support::RepeatedLines("AAA", "BBB", "CCC", 10),
    "mutex TestEventB 0",
    "event_signal_demo: cannot create the event \"TestEventB\": the name is in use by a mutex\n"};
const RingProgram kEventLockDemo{
    "event_lock_demo", testing_support::RepeatedLines("111", "222", "333", 10),
    "semaphore EventC 1 1",
    "event_lock_demo: cannot create the event \"EventC\": the name is in use by a semaphore\n"};

class RingDemo : public ::testing::TestWithParam<RingProgram> {};

TEST_P(RingDemo, PrintsTheRingInOrderEveryTime) {
    testing_support::ExpectSameOutputEveryRun(Program(GetParam().name), GetParam().expected, 100);
}

TEST_P(RingDemo, AnEventThatCannotBeCreatedIsReportedBeforeAnyOutput) {
    testing_support::ExpectBlockedObjectReported(Program(GetParam().name), GetParam().blocker,
                                                 GetParam().errorLine);
}

INSTANTIATE_TEST_SUITE_P(Programs, RingDemo, ::testing::Values(kEventSignalDemo, kEventLockDemo),
                         [](const ::testing::TestParamInfo<RingProgram>& program) {
                             return std::string(program.param.name);
                         });

TEST(EventSignalDemo, ARunKilledMidRingLeavesNothingForTheNext) {
    for (const char* stopAt : {"AAA\n", "BBB\nCCC\nAAA\nBBB\n"}) {
        {
            testing_support::ChildProcess child(Program("event_signal_demo"));
            if (child.WaitForOutput(stopAt, std::chrono::seconds(10))) child.Signal(SIGKILL);
            child.Finish();
        }
        const auto outcome = testing_support::RunToEnd(Program("event_signal_demo"));
        EXPECT_EQ(outcome.out, kEventSignalDemo.expected);
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST(EventLockDemo, CompletesOnTwoCoresAlthoughItsWorkersSpin) {
    // Three spinning workers on two processors still hand on, one scheduler
    // tick or so per turn.
    for (int run = 0; run < 5; ++run) {
        const auto outcome =
            testing_support::RunToEnd("/usr/bin/taskset", {"-c", "0,1", Program("event_lock_demo")},
                                      std::chrono::seconds(60));
        ASSERT_EQ(outcome.out, kEventLockDemo.expected) << "run " << run << outcome.err;
        ASSERT_EQ(outcome.exitStatus, 0);
    }
}

}  // namespace
