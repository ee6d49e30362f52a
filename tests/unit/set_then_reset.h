// A set and a reset at once on an event with threads asleep on it, for the
// manual-reset and the auto-reset event alike: the release of a thread asleep
// on it comes before the reset, and the reset leaves the event unsignalled.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "sleeper.h"

namespace testing_support {

// Round after round, `sleepers` threads asleep on `event` in the kernel on
// its futex, past any spin; then a set and a reset at once. Every sleeper is
// released within a generous bound, and nothing is left signalled.
inline void SetResetAtOnceReleasesTheSleepers(HANDLE event, int sleepers, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Sleeper>> asleep;
        for (int i = 0; i < sleepers; ++i) {
            asleep.push_back(std::make_unique<Sleeper>(event));
            EXPECT_EQ(asleep.back()->AsleepIn(), SYS_futex);
        }
        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(ResetEvent(event));
        for (auto& sleeper : asleep) {
            ASSERT_EQ(sleeper->Finish(std::chrono::seconds(5)), WAIT_OBJECT_0)
                << "the set released nobody";
        }
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the reset took it back";
    }
}

}  // namespace testing_support
