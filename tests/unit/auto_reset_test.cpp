// An auto-reset event in one process, named or not, by the rows of the table
// both builds run (tests/windows/object_cases.py): a set with nobody waiting
// stays until a wait or a reset takes it, and a set reset at once still
// releases a thread already asleep on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform.h"
#include "protocol_support.h"
#include "test_threads.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;
using testing_support::WaitUntilAsleep;

class AutoResetEvent : public testing_support::NamedOrUnnamed {
  protected:
    void SetUp() override {
        event_ = CreateEventW(nullptr, FALSE, FALSE, AsArgument(NameFor(L"AutoReset")));
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override { CloseHandle(event_); }
    HANDLE event_ = nullptr;
};

TEST_P(AutoResetEvent, ASetWithNobodyWaitingStaysUntilAWaitOrAResetTakesIt) {
    EXPECT_TRUE(SetEvent(event_));
    EXPECT_TRUE(SetEvent(event_)) << "a second set is harmless";
    EXPECT_TRUE(ResetEvent(event_));
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event_));
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
}

struct Sleeper {
    HANDLE event;
    std::atomic<pid_t> tid{0};
    std::atomic<DWORD> result{WAIT_FAILED};
};

TEST_P(AutoResetEvent, ASetResetAtOnceReleasesAThreadAsleepOnIt) {
    Sleeper sleeper{event_};
    HANDLE thread = StartThread(
        [](void* argument) {
            auto& self = *static_cast<Sleeper*>(argument);
            self.tid = gettid();
            self.result = WaitForSingleObject(self.event, INFINITE);
        },
        &sleeper);
    while (sleeper.tid == 0) {
    }
    ASSERT_GE(WaitUntilAsleep(getpid(), sleeper.tid), 0);
    EXPECT_TRUE(SetEvent(event_));
    EXPECT_TRUE(ResetEvent(event_));
    ASSERT_EQ(FinishThread(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(sleeper.result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT) << "the one release took the set";
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, AutoResetEvent, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

}  // namespace
