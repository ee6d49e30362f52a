/*
 * Runs the event lock demo repeatedly, then confined to two processors, then with one of its names
 * already taken, and compares what it prints with one fixed text for the first two.
 */
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "demo_checks.h"
#include "programs.h"

namespace {

using testing_support::Program;

const std::string kExpected = testing_support::RepeatedLines("111", "222", "333", 10);

TEST(EventLockDemo, PrintsTheRingInOrderEveryTime) {
    testing_support::ExpectSameOutputEveryRun(Program("event_lock_demo"), kExpected, 100);
}

TEST(EventLockDemo, CompletesOnTwoCoresAlthoughItsWorkersSpin) {
    // Three spinning workers on two processors still hand on, one scheduler
    // tick or so per turn.
    for (int run = 0; run < 5; ++run) {
        // taskset restricts the demo to processors 0 and 1, fewer than its three spinning workers,
        // so one of them is always without a processor.
        const auto outcome =
            testing_support::RunToEnd("/usr/bin/taskset", {"-c", "0,1", Program("event_lock_demo")},
                                      std::chrono::seconds(60));
        ASSERT_EQ(outcome.out, kExpected) << "run " << run << outcome.err;
        ASSERT_EQ(outcome.exitStatus, 0);
    }
}

TEST(EventLockDemo, AnEventThatCannotBeCreatedIsReportedBeforeAnyOutput) {
    testing_support::ExpectBlockedObjectReported(
        Program("event_lock_demo"), "semaphore EventC 1 1",
        "event_lock_demo: cannot create the event \"EventC\": the name is in use by a semaphore\n");
}

}  // namespace
