// The Sleeper's promises, on which the layer's tests of wake-ups stand.
#include "sleeper.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>

#include "platform.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Sleeper;

// Made, it sleeps on the event's futex with no result yet; a set gives it one.
TEST(Sleeper, IsAsleepInTheWaitOnceMadeAndHasItsResultOnceReleased) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    Sleeper sleeper(event);
    EXPECT_EQ(sleeper.AsleepIn(), SYS_futex);
    EXPECT_FALSE(sleeper.Released());
    EXPECT_EQ(sleeper.ResultWithin(0ms), std::nullopt);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
    CloseHandle(event);
}

// A wait that never sleeps (the event is set) is the case's failure, not a
// sleeper taken for asleep.
TEST(Sleeper, AWaitThatEndsWithoutSleepingFailsTheCase) {
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_NONFATAL_FAILURE(
        {
            Sleeper sleeper(event);
            EXPECT_EQ(sleeper.AsleepIn(), -1);
        },
        "ended before it slept");
    CloseHandle(event);
}

// The mutex its wait obtained is its thread's until End, whose end abandons it.
TEST(Sleeper, KeepsWhatItsWaitObtainedUntilItEnds) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(mutex, nullptr);
    Sleeper sleeper(mutex);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(sleeper.ResultWithin(10s), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "the sleeper's thread owns it";
    sleeper.End();
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

}  // namespace
