// The spin's learning, fed made-up costs: how the estimate follows samples and
// how the budget follows the estimates. No time is measured here.
#include "linux/internal/sleep_cost.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using linux_layer::kMaxSpinShift;
using linux_layer::NextCostEstimate;
using linux_layer::NextSpinShift;
using linux_layer::SpinBudgetFor;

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

TEST(SleepCost, ThreadsSpinLessAfterLongWaitsAndWholeAfterNearMisses) {
    struct Case {
        int shift;
        bool succeeded;
        std::uint64_t sleptNs;
        int next;
    };
    constexpr std::uint64_t kBudget = 40'000;
    const Case cases[] = {
        // A spin that succeeded earns back one halving, down to none.
        {3, true, 0, 2},
        {0, true, 0, 0},
        // The wake came soon after the spin gave up: a tipping ring.
        {5, false, 2 * kBudget, 0},
        {0, false, 1, 0},
        // A long wait, or a partner that was not running: halve, down to the least.
        {0, false, 2 * kBudget + 1, 1},
        {kMaxSpinShift, false, 10'000'000, kMaxSpinShift},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextSpinShift(c.shift, c.succeeded, c.sleptNs, kBudget), c.next)
            << c.shift << (c.succeeded ? " succeeded" : " failed, slept ") << c.sleptNs;
    }
}

}  // namespace
