// The hand-off words on their own, with the clock given: when a hand-off
// stands, who ends it, and what the words forget.
#include "linux/internal/hand_off.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using linux_layer::FutexScope;
using linux_layer::HandOff;
using linux_layer::HandOffWords;
using linux_layer::kBucketNs;
using linux_layer::kStarvingAfterNs;

constexpr std::uint64_t kMs = 1'000'000;
// An arbitrary moment, away from a bucket's edge.
constexpr std::uint64_t kT0 = 1'000 * kBucketNs + kBucketNs / 4;

HandOff::Waiter WaiterSince(std::uint64_t sinceNs) {
    HandOff::Waiter waiter;
    waiter.sinceNs = sinceNs;
    return waiter;
}

class HandOffWordsTest : public testing::Test {
  protected:
    HandOffWords words;
    HandOff handOff{words, FutexScope::kProcess};
};

TEST_F(HandOffWordsTest, StandsOnlyOnceTheEarliestSleeperHasStarved) {
    EXPECT_TRUE(HandOff::Idle(words));
    HandOff::Waiter first = WaiterSince(kT0);
    handOff.Count(first, kT0);
    HandOff::Waiter second = WaiterSince(kT0 + kMs / 2);
    handOff.Count(second, kT0 + kMs / 2);
    EXPECT_FALSE(HandOff::Idle(words));
    EXPECT_FALSE(handOff.Stands(kT0 + kStarvingAfterNs - kMs / 10)) << "nobody has starved";
    EXPECT_FALSE(HandOff::Marked(words)) << "a barging waiter reads no mark yet";
    EXPECT_TRUE(handOff.Stands(kT0 + kStarvingAfterNs + kMs / 10)) << "the first has";
    handOff.MarkIfStanding(kT0 + kStarvingAfterNs + kMs / 10);
    EXPECT_TRUE(HandOff::Marked(words));
}

TEST_F(HandOffWordsTest, ACountedWaiterThatStarvesMarksItAsItRenews) {
    HandOff::Waiter waiter = WaiterSince(kT0);
    handOff.Count(waiter, kT0);
    handOff.Renew(waiter, kT0 + kMs / 2);
    EXPECT_FALSE(HandOff::Marked(words));
    handOff.Renew(waiter, kT0 + 2 * kMs);
    EXPECT_TRUE(HandOff::Marked(words));
}

TEST_F(HandOffWordsTest, TheLastWaiterToLeaveEndsIt) {
    HandOff::Waiter first = WaiterSince(kT0);
    HandOff::Waiter second = WaiterSince(kT0);
    handOff.Count(first, kT0);
    handOff.Count(second, kT0);
    const std::uint64_t later = kT0 + 2 * kMs;
    handOff.Leave(first, true, later);
    EXPECT_TRUE(handOff.Stands(later)) << "one sleeper from before is left";
    handOff.Leave(second, false, later);
    EXPECT_TRUE(HandOff::Idle(words));
    EXPECT_FALSE(handOff.Stands(later));
}

// The first waiter served that began waiting after the hand-off did: those
// from before have had the lock, and barging comes back until the ones left
// may have starved.
TEST_F(HandOffWordsTest, AWaiterThatCameAfterItBeganEndsItForAWhile) {
    HandOff::Waiter early = WaiterSince(kT0);
    handOff.Count(early, kT0);
    const std::uint64_t standing = kT0 + kStarvingAfterNs + kMs / 10;
    HandOff::Waiter late = WaiterSince(standing);
    handOff.Count(late, standing);
    HandOff::Waiter later = WaiterSince(standing + kMs / 10);
    handOff.Count(later, standing + kMs / 10);
    handOff.Leave(early, true, standing + kMs / 5);
    EXPECT_TRUE(handOff.Stands(standing + kMs / 5)) << "the early one leaving ends nothing";
    handOff.Leave(late, true, standing + kMs / 4);
    EXPECT_FALSE(handOff.Stands(standing + kMs / 4));
    EXPECT_FALSE(HandOff::Marked(words));
    EXPECT_TRUE(handOff.Stands(kT0 + 2 * kStarvingAfterNs + kMs / 5))
        << "the waiter left starves in its turn";
}

// A waiter that stops counting itself (ended, stopped) is forgotten within
// two buckets, and with it the hand-off it kept.
TEST_F(HandOffWordsTest, AWaiterThatStopsRenewingIsForgotten) {
    HandOff::Waiter gone = WaiterSince(kT0);
    handOff.Count(gone, kT0);
    handOff.MarkIfStanding(kT0 + 2 * kMs);
    EXPECT_TRUE(handOff.Stands(kT0 + kBucketNs));
    EXPECT_FALSE(handOff.Stands(kT0 + 2 * kBucketNs));
    EXPECT_FALSE(HandOff::Marked(words)) << "the mark goes with it";
}

TEST_F(HandOffWordsTest, AWaiterThatRenewsInEveryBucketStaysCounted) {
    HandOff::Waiter waiter = WaiterSince(kT0);
    handOff.Count(waiter, kT0);
    std::uint64_t now = kT0;
    for (int renewal = 0; renewal < 10; ++renewal) {
        now += kBucketNs / 2;
        handOff.Renew(waiter, now);
        EXPECT_TRUE(handOff.Stands(now)) << "renewal " << renewal;
    }
    handOff.Leave(waiter, true, now);
    EXPECT_TRUE(HandOff::Idle(words)) << "it takes itself off both buckets";
}

// Times are fields that come round: a wait far longer than their range
// still keeps its hand-off standing.
TEST_F(HandOffWordsTest, AWaitOfHoursStillStands) {
    HandOff::Waiter waiter = WaiterSince(kT0);
    handOff.Count(waiter, kT0);
    constexpr std::uint64_t kHours = 3ull * 3600 * 1'000'000'000;
    for (std::uint64_t now = kT0 + kStarvingAfterNs; now < kT0 + kHours; now += kBucketNs / 2) {
        const bool stood = handOff.Stands(now);  // as left by the last renewal
        handOff.Renew(waiter, now);
        if (!stood || !handOff.Stands(now)) {
            ADD_FAILURE() << "stopped standing after " << (now - kT0) / 1'000'000'000 << " s";
            break;
        }
    }
}

}  // namespace
