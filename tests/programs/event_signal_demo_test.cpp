/*
 * Checks that the event signal demo prints the same ring on every run, including a run that
 * follows one killed partway, and that it reports an event name already held by a mutex.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "child_process.h"
#include "demo_checks.h"
#include "programs.h"

namespace {

using testing_support::Program;

const std::string kExpected = testing_support::RepeatedLines("AAA", "BBB", "CCC", 10);

TEST(EventSignalDemo, PrintsTheRingInOrderEveryTime) {
    testing_support::ExpectSameOutputEveryRun(Program("event_signal_demo"), kExpected, 100);
}

TEST(EventSignalDemo, ARunKilledMidRingLeavesNothingForTheNext) {
    for (const char* stopAt : {"AAA\n", "BBB\nCCC\nAAA\nBBB\n"}) {
        {
            testing_support::ChildProcess child(Program("event_signal_demo"));
            if (child.WaitForOutput(stopAt, std::chrono::seconds(10))) child.Signal(SIGKILL);
            // The killed copy must be gone before the next starts, or the two could overlap.
            child.Finish();
        }
        const auto outcome = testing_support::RunToEnd(Program("event_signal_demo"));
        EXPECT_EQ(outcome.out, kExpected);
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

TEST(EventSignalDemo, AnEventThatCannotBeCreatedIsReportedBeforeAnyOutput) {
    testing_support::ExpectBlockedObjectReported(Program("event_signal_demo"), "mutex TestEventB 0",
                                                 "event_signal_demo: cannot create the event "
                                                 "\"TestEventB\": the name is in use by a mutex\n");
}

}  // namespace
