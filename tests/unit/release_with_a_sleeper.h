// A release of a mutex or a semaphore with a thread asleep on it, then the
// releaser's own wait of 0 ms: what was released goes to one of the two,
// never to both and never to neither. Which one is this layer's deliberate
// difference from the platform, where the sleeper has it (see mutexes.h and
// semaphores.h).
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "platform.h"
#include "sleeper.h"

namespace testing_support {

// Who has the object, counted by those who have it: one that finds another
// already counted has it at the same time.
struct Holders {
    std::atomic<int> now{0};
    std::atomic<bool> twice{false};

    void Enter() {
        if (now.fetch_add(1) != 0) twice = true;
    }
    void Leave() { now.fetch_sub(1); }
};

// `held` is this thread's (the mutex owned, the semaphore's only unit
// taken); `giveBack` gives it back. Whoever obtains it keeps it a while, so
// that a second holder at the same time is counted, and gives it back. The
// sleeper may also have had it and given it back before the releaser's try,
// which is why holders are counted, not inferred from the sleeper's end.
inline void AReleaseWithASleeperGoesToOneOfTheTwo(HANDLE held, BOOL (*giveBack)(HANDLE)) {
    Holders holders;
    holders.Enter();
    Sleeper sleeper(held, INFINITE, [&holders, held, giveBack](DWORD result) {
        if (result != WAIT_OBJECT_0) return;
        holders.Enter();
        Sleep(20);
        holders.Leave();
        giveBack(held);
    });
    holders.Leave();
    ASSERT_TRUE(giveBack(held));
    if (WaitForSingleObject(held, 0) == WAIT_OBJECT_0) {
        holders.Enter();
        Sleep(50);  // time for a sleeper wrongly let in to be counted
        holders.Leave();
        ASSERT_TRUE(giveBack(held));
    }
    EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0) << "the sleeper never had it";
    EXPECT_FALSE(holders.twice) << "had by both at once";
}

}  // namespace testing_support
