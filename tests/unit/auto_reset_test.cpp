// An auto-reset event in one process, named or not, by the rows of the table
// both builds run (tests/windows/object_cases.py): a set with nobody waiting
// stays until a wait or a reset takes it, and a set reset at once still
// releases a thread already asleep on it; a set that finds a thread asleep
// hands it the release, so neither the setter's own wait right after nor a
// second set can leave a signal behind for a reset to miss.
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

// A thread asleep on the event for good, until a set releases it.
class AsleepOnEvent {
  public:
    explicit AsleepOnEvent(HANDLE event) : event_(event) {
        thread_ = StartThread(
            [](void* argument) {
                auto& self = *static_cast<AsleepOnEvent*>(argument);
                self.tid_ = gettid();
                self.result_ = WaitForSingleObject(self.event_, INFINITE);
            },
            this);
        while (tid_ == 0) {
        }
        EXPECT_GE(WaitUntilAsleep(getpid(), tid_), 0);
    }
    // The thread's wait's result once it has ended, or WAIT_TIMEOUT.
    DWORD Finish() {
        if (FinishThread(thread_, 10000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        return result_;
    }

  private:
    HANDLE event_;
    HANDLE thread_ = nullptr;
    std::atomic<pid_t> tid_{0};
    std::atomic<DWORD> result_{WAIT_FAILED};
};

TEST_P(AutoResetEvent, ASetResetAtOnceReleasesAThreadAsleepOnIt) {
    AsleepOnEvent sleeper(event_);
    EXPECT_TRUE(SetEvent(event_));
    EXPECT_TRUE(ResetEvent(event_));
    EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT) << "the one release took the set";
}

// The first set releases the sleeper, the second finds nobody waiting and
// leaves one signal, which a reset takes back.
TEST_P(AutoResetEvent, TwoSetsWithOneSleeperReleaseItAndLeaveOneSignal) {
    for (const bool reset : {false, true}) {
        AsleepOnEvent sleeper(event_);
        EXPECT_TRUE(SetEvent(event_));
        EXPECT_TRUE(SetEvent(event_));
        EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
        if (reset) {
            EXPECT_TRUE(ResetEvent(event_));
        }
        EXPECT_EQ(WaitForSingleObject(event_, 0), reset ? WAIT_TIMEOUT : WAIT_OBJECT_0)
            << (reset ? "the reset left a release behind" : "the second set was lost");
        EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_TIMEOUT);
    }
}

// The setter waits at once after its set, for 0 or 50 ms: the set belongs to
// the thread that was asleep, so the setter's wait times out.
TEST_P(AutoResetEvent, ASetWithASleeperReleasesTheSleeperNotTheSetter) {
    for (const DWORD setterWait : {DWORD{0}, DWORD{50}}) {
        AsleepOnEvent sleeper(event_);
        EXPECT_TRUE(SetEvent(event_));
        EXPECT_EQ(WaitForSingleObject(event_, setterWait), WAIT_TIMEOUT)
            << "the setter took the sleeper's release, waiting " << setterWait << " ms";
        EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0) << setterWait << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, AutoResetEvent, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

}  // namespace
