// The spin's learning, fed made-up costs: how the estimate follows samples,
// how the budget follows the estimates and when a thread stops yielding; and
// the spin's end at the wait's own deadline.
#include "linux/internal/sleep_cost.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "linux/internal/deadline.h"
#include "linux/internal/spin.h"
#include "platform.h"

namespace {

using linux_layer::ClockNs;
using linux_layer::Deadline;
using linux_layer::kFirstYieldOffTicks;
using linux_layer::kMaxSpinShift;
using linux_layer::kMaxYieldOffTicks;
using linux_layer::NextCostEstimate;
using linux_layer::NextSpinState;
using linux_layer::SpinBudgetFor;
using linux_layer::SpinEnd;
using linux_layer::SpinState;
using linux_layer::YieldState;

// Feeds `sample` until the estimate passes `goal` in the direction it moves;
// returns how many samples that took, or -1 after `limit`.
int SamplesToReach(std::uint64_t estimate, std::uint64_t sample, std::uint64_t goal, int limit) {
    for (int fed = 1; fed <= limit; ++fed) {
        estimate = NextCostEstimate(estimate, sample);
        if (sample >= goal ? estimate >= goal : estimate <= goal) return fed;
    }
    return -1;
}

TEST(SleepCost, EstimateFollowsASteadyCostUpAndDownWithinAFewDozenSamples) {
    struct Case {
        std::uint64_t start;
        std::uint64_t sample;
        std::uint64_t goal;
    };
    // A start-up guess far below what waking an idle halted processor costs,
    // the reverse once the machine's processors stay awake, and a cost that
    // stays put.
    const Case cases[] = {
        {1'400, 45'000, 40'000},
        {45'000, 2'000, 4'000},
        {20'000, 20'000, 20'000},
    };
    for (const Case& c : cases) {
        const int fed = SamplesToReach(c.start, c.sample, c.goal, 60);
        EXPECT_GE(fed, 1) << c.start << " -> " << c.sample;
        EXPECT_LE(fed, 40) << c.start << " -> " << c.sample;
    }
}

TEST(SleepCost, FirstSampleIsTakenWhole) {
    // A short program sleeps a few times only: its first sleep must count.
    EXPECT_EQ(NextCostEstimate(0, 45'000), 45'000u);
}

TEST(SleepCost, OneOutlierMovesTheEstimateByAnEighthAtMost) {
    const std::uint64_t estimate = 30'000;
    // A wake call that was preempted, or a sleep that an interrupt prolonged.
    EXPECT_LE(NextCostEstimate(estimate, 50'000'000), estimate + estimate / 8);
    EXPECT_GE(NextCostEstimate(estimate, 0), estimate - estimate / 8);
}

TEST(SleepCost, BudgetIsTwiceASleepAndAWakeWithinItsBounds) {
    struct Case {
        std::uint64_t sleepNs, wakeNs, floorNs, capNs, budgetNs;
    };
    const Case cases[] = {
        {7'000, 12'000, 300, 4'000'000, 38'000},
        {100, 50, 300, 4'000'000, 300},
        {3'000'000, 2'000'000, 300, 4'000'000, 4'000'000},
        {0, 0, 0, 4'000'000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpinBudgetFor(c.sleepNs, c.wakeNs, c.floorNs, c.capNs), c.budgetNs)
            << c.sleepNs << " + " << c.wakeNs;
    }
}

TEST(SleepCost, ThreadsSpinLessAfterLongWaitsOrRepeatedPreemptionsAndWholeAfterNearMisses) {
    struct Case {
        const char* what;
        SpinState state;
        SpinEnd end;
        std::uint64_t sleptNs;
        SpinState next;
    };
    constexpr std::uint64_t kBudget = 40'000;
    constexpr std::uint64_t kTick = 4'000'000;
    constexpr std::uint64_t kNow = 1'000'000'000;
    // A preemption a tick ago, and one just within the tick.
    constexpr std::uint64_t kOld = kNow - kTick;
    constexpr std::uint64_t kRecent = kNow - kTick + 1;
    // Shortest spins that are over, and ones that still last.
    constexpr std::uint64_t kOver = kNow;
    constexpr std::uint64_t kLasting = kNow + 1;
    const Case cases[] = {
        {"a success earns back one halving",
         {3, kOld, kOver},
         SpinEnd::kSucceeded,
         0,
         {2, kOld, kOver}},
        {"a success with none to earn back",
         {0, kOld, kOver},
         SpinEnd::kSucceeded,
         0,
         {0, kOld, kOver}},
        {"a near miss: a tipping ring",
         {5, kOld, kOver},
         SpinEnd::kFailed,
         2 * kBudget,
         {0, kOld, kOver}},
        {"the nearest miss", {0, kOld, kOver}, SpinEnd::kFailed, 1, {0, kOld, kOver}},
        {"a long wait halves",
         {0, kOld, kOver},
         SpinEnd::kFailed,
         2 * kBudget + 1,
         {1, kOld, kOver}},
        {"down to the least",
         {kMaxSpinShift, kOld, kOver},
         SpinEnd::kFailed,
         10'000'000,
         {kMaxSpinShift, kOld, kOver}},
        {"a lone preemption is only noted",
         {2, kOld, kOver},
         SpinEnd::kPreempted,
         0,
         {2, kNow, kOver}},
        {"a second within a tick: the least, for a tick",
         {2, kRecent, kOver},
         SpinEnd::kPreempted,
         0,
         {kMaxSpinShift, kNow, kNow + kTick}},
        {"a success while they last",
         {kMaxSpinShift, kRecent, kLasting},
         SpinEnd::kSucceeded,
         0,
         {kMaxSpinShift, kRecent, kLasting}},
        {"a near miss while they last",
         {kMaxSpinShift, kRecent, kLasting},
         SpinEnd::kFailed,
         1,
         {kMaxSpinShift, kRecent, kLasting}},
        {"a near miss once they are over",
         {kMaxSpinShift, kRecent, kOver},
         SpinEnd::kFailed,
         1,
         {0, kRecent, kOver}},
    };
    for (const Case& c : cases) {
        const SpinState next = NextSpinState(c.state, c.end, kNow, c.sleptNs, kBudget, kTick);
        EXPECT_EQ(next.shift, c.next.shift) << c.what;
        EXPECT_EQ(next.preemptedAtNs, c.next.preemptedAtNs) << c.what;
        EXPECT_EQ(next.shortUntilNs, c.next.shortUntilNs) << c.what;
    }
}

TEST(SleepCost, YieldsStopAfterTwoLateInARowForLongerEachTimeAndComeBackWithOneInTime) {
    struct Case {
        const char* what;
        YieldState state;
        bool late;
        YieldState next;
    };
    constexpr std::uint64_t kTick = 4'000'000;
    constexpr std::uint64_t kNow = 1'000'000'000;
    constexpr std::uint64_t kFirst = kFirstYieldOffTicks * kTick;
    constexpr std::uint64_t kMost = kMaxYieldOffTicks * kTick;
    const Case cases[] = {
        {"in time, yields on", {}, false, {}},
        {"one late alone: still on", {}, true, {0, 0, true}},
        {"a second late in a row: off", {0, 0, true}, true, {kNow + kFirst, kFirst, true}},
        {"late again once they are back: off for twice as long",
         {kNow - 1, kFirst, true},
         true,
         {kNow + 2 * kFirst, 2 * kFirst, true}},
        {"no longer than the most", {kNow - 1, kMost, true}, true, {kNow + kMost, kMost, true}},
        {"in time once they are back: on for good", {kNow - 1, kMost, true}, false, {}},
        {"late after one in time: still on", {}, true, {0, 0, true}},
    };
    for (const Case& c : cases) {
        const YieldState next = NextYieldState(c.state, c.late, kNow, kTick);
        EXPECT_EQ(next.offUntilNs, c.next.offUntilNs) << c.what;
        EXPECT_EQ(next.offForNs, c.next.offForNs) << c.what;
        EXPECT_EQ(next.lastLate, c.next.lastLate) << c.what;
    }
}

// Feeds each estimate one steady cost long enough to forget what it held.
void SettleCosts(std::uint64_t sleepNs, std::uint64_t wakeNs) {
    for (int sample = 0; sample < 300; ++sample) {
        linux_layer::NoteSleepCost(sleepNs, ClockNs(CLOCK_MONOTONIC));
        linux_layer::NoteWakeCost(wakeNs, 1);
    }
}

// The budget a new thread would spin for, which owes nothing to this one's
// history.
std::uint64_t NewThreadsBudgetNs() {
    std::uint64_t budget = 0;
    std::thread([&] { budget = linux_layer::SpinBudgetNs(); }).join();
    return budget;
}

TEST(SleepCost, AWakeOfManySleepersCountsAsManyWakes) {
    constexpr std::uint64_t kCost = 100'000;
    constexpr int kWoken = 1000;
    SettleCosts(kCost, kCost);
    const std::uint64_t settled = NewThreadsBudgetNs();
    // One wake call's time, a thousand wakes long: its share per wake is the
    // steady cost, not a thousand times it.
    for (int call = 0; call < 50; ++call) linux_layer::NoteWakeCost(kWoken * kCost, kWoken);
    EXPECT_LE(NewThreadsBudgetNs(), settled + settled / 10);
}

// How many calls of a spin's ready() came more than `lateNs` after `deadline`.
int CallsPastDeadline(const Deadline& deadline, std::uint64_t lateNs, bool& returned) {
    deadline.Start();
    const std::uint64_t limit = linux_layer::TimespecNs(deadline.When()) + lateNs;
    int late = 0;
    returned = linux_layer::SpinUntil(deadline, [&] {
        late += ClockNs(CLOCK_MONOTONIC) > limit ? 1 : 0;
        return false;
    });
    return late;
}

TEST(Spin, EndsAtTheWaitsDeadlineAndAWaitWithNoTimeLeftTriesOnce) {
    // The longest budget there is: sleeps a tick long.
    SettleCosts(50'000'000, 50'000'000);
    std::thread([] {
        ASSERT_GE(linux_layer::SpinBudgetNs(), 1'000'000u);
        bool obtained = true;
        int calls = 0;
        const Deadline now = Deadline::After(0);
        now.Start();
        EXPECT_FALSE(linux_layer::SpinUntil(now, [&] { return ++calls, false; }));
        EXPECT_EQ(calls, 1);
        // A spin looks at the clock every few reads: that many may come late
        // after the thread lost its processor, none beyond.
        EXPECT_LE(CallsPastDeadline(Deadline::After(1), 1'000'000, obtained),
                  linux_layer::kReadsPerClock);
        EXPECT_FALSE(obtained);
    }).join();
    // The tests after this one meet the costs of a machine where waking is cheap.
    SettleCosts(5'000, 5'000);
}

// The times this thread has gone to sleep.
long Sleeps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(Spin, AWaitOfNoTimeThatCannotSucceedNeverSleeps) {
    // The kernel refuses a futex wait whose time has passed only after a sleep
    // of the thread's timer slack, tens of microseconds.
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 1, L"no-time-semaphore");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"no-time-event");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"no-time-mutex");
    std::promise<void> taken, done;
    std::thread holder([&] {
        WaitForSingleObject(mutex, INFINITE);
        taken.set_value();
        done.get_future().wait();
        ReleaseMutex(mutex);
    });
    taken.get_future().wait();
    for (HANDLE object : {semaphore, event, mutex}) {
        const long before = Sleeps();
        for (int wait = 0; wait < 100; ++wait)
            EXPECT_EQ(WaitForSingleObject(object, 0), WAIT_TIMEOUT);
        // A few for what else the thread may meet (a page to fault in).
        EXPECT_LE(Sleeps() - before, 5);
    }
    done.set_value();
    holder.join();
    for (HANDLE object : {semaphore, event, mutex}) CloseHandle(object);
}

}  // namespace
