// An auto-reset event in one process, named or not, by the rows of the table
// both builds run (tests/windows/object_cases.py) and the hand-offs around a
// thread asleep on it: a set with nobody waiting stays until a wait or a reset
// takes it, and a set reset at once still releases a thread already asleep
// on it, but only one of two; a set that finds a thread asleep hands it the
// release, so neither the setter's own wait right after nor a second set can
// leave a signal behind for a reset to miss. And a sleeper in another process,
// stopped while the sets bring the event's epoch back round: its release is
// taken once, by it or by a sleeper beside it, and nothing is left over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "test_threads.h"
#include "thread_state.h"
#include "unique_name.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FinishThread;
using testing_support::Probe;
using testing_support::StartThread;
using testing_support::WaitUntilAsleep;
using testing_support::WaitUntilStopped;

// A thread asleep on the event in the kernel, past any spin, until a set
// releases it.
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
        EXPECT_EQ(WaitUntilAsleep(getpid(), tid_), SYS_futex);
    }
    AsleepOnEvent(const AsleepOnEvent&) = delete;
    AsleepOnEvent& operator=(const AsleepOnEvent&) = delete;

    bool Released() const { return result_ != WAIT_FAILED; }
    // The thread's wait's result once it has ended, or WAIT_TIMEOUT.
    DWORD Finish() {
        if (FinishThread(thread_, 10000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        return result_;
    }
    // Sets the event until the thread has gone, so that it ends.
    void Free() {
        while (!Released()) {
            SetEvent(event_);
            std::this_thread::sleep_for(1ms);
        }
        Finish();
    }

  private:
    HANDLE event_;
    HANDLE thread_ = nullptr;
    std::atomic<pid_t> tid_{0};
    std::atomic<DWORD> result_{WAIT_FAILED};
};

void NobodyWaitingStaysUntilAWaitOrAResetTakesIt(HANDLE event) {
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event)) << "a second set is harmless";
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

void NobodyWaitingOneWaitTakesItThenAResetTakesTwoSets(HANDLE event) {
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

void CreatedSetOneWaitTakesIt(HANDLE event) {
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// The release of a set sleeper comes before the reset, round after round.
void SetResetAtOnceReleasesAThreadAsleepOnIt(HANDLE event) {
    for (int round = 0; round < 10; ++round) {
        AsleepOnEvent sleeper(event);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_TRUE(ResetEvent(event));
        ASSERT_EQ(sleeper.Finish(), WAIT_OBJECT_0) << "round " << round << ": released nobody";
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the one release took the set";
    }
}

void SetResetAtOnceReleasesOnlyOneOfTwoSleepers(HANDLE event) {
    AsleepOnEvent first(event), second(event);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(ResetEvent(event));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!first.Released() && !second.Released() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Whichever went, the other still sleeps a while later.
    std::this_thread::sleep_for(200ms);
    const int released = int{first.Released()} + int{second.Released()};
    first.Free();
    second.Free();
    EXPECT_EQ(released, 1);
}

// The first set releases the sleeper, the second finds nobody waiting and
// leaves one signal, which a reset takes back.
void TwoSets(HANDLE event, bool reset) {
    AsleepOnEvent sleeper(event);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
    if (reset) {
        EXPECT_TRUE(ResetEvent(event));
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), reset ? WAIT_TIMEOUT : WAIT_OBJECT_0)
        << (reset ? "the reset left a release behind" : "the second set was lost");
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}
void TwoSetsWithOneSleeperReleaseItAndLeaveOneSignal(HANDLE event) { TwoSets(event, false); }
void TwoSetsWithOneSleeperThenAResetLeaveNoSignal(HANDLE event) { TwoSets(event, true); }

// The setter waits at once after its set: the set belongs to the thread that
// was asleep, so the setter's wait times out.
void SetterWaits(HANDLE event, DWORD milliseconds) {
    AsleepOnEvent sleeper(event);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, milliseconds), WAIT_TIMEOUT)
        << "the setter took the sleeper's release";
    EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
}
void ASetWithASleeperReleasesTheSleeperNotTheSettersPoll(HANDLE event) { SetterWaits(event, 0); }
void ASetWithASleeperReleasesTheSleeperNotTheSettersWait(HANDLE event) { SetterWaits(event, 50); }

struct AutoResetCase {
    const char* name;
    BOOL initiallySet;
    void (*run)(HANDLE event);
};

const AutoResetCase kCases[] = {
    {"NobodyWaitingStaysUntilAWaitOrAResetTakesIt", FALSE,
     NobodyWaitingStaysUntilAWaitOrAResetTakesIt},
    {"NobodyWaitingOneWaitTakesItThenAResetTakesTwoSets", FALSE,
     NobodyWaitingOneWaitTakesItThenAResetTakesTwoSets},
    {"CreatedSetOneWaitTakesIt", TRUE, CreatedSetOneWaitTakesIt},
    {"SetResetAtOnceReleasesAThreadAsleepOnIt", FALSE, SetResetAtOnceReleasesAThreadAsleepOnIt},
    {"SetResetAtOnceReleasesOnlyOneOfTwoSleepers", FALSE,
     SetResetAtOnceReleasesOnlyOneOfTwoSleepers},
    {"TwoSetsWithOneSleeperReleaseItAndLeaveOneSignal", FALSE,
     TwoSetsWithOneSleeperReleaseItAndLeaveOneSignal},
    {"TwoSetsWithOneSleeperThenAResetLeaveNoSignal", FALSE,
     TwoSetsWithOneSleeperThenAResetLeaveNoSignal},
    {"ASetWithASleeperReleasesTheSleeperNotTheSettersPoll", FALSE,
     ASetWithASleeperReleasesTheSleeperNotTheSettersPoll},
    {"ASetWithASleeperReleasesTheSleeperNotTheSettersWait", FALSE,
     ASetWithASleeperReleasesTheSleeperNotTheSettersWait},
};

void PrintTo(const AutoResetCase& row, std::ostream* out) { *out << row.name; }

// Each row on an unnamed event and on a named one.
class AutoResetEvent : public testing::TestWithParam<std::tuple<AutoResetCase, bool>> {};

TEST_P(AutoResetEvent, BehavesAsTheRowSays) {
    const auto& [row, named] = GetParam();
    const std::wstring name = named ? testing_support::UniqueName(L"AutoReset") : L"";
    HANDLE event = CreateEventW(nullptr, FALSE, row.initiallySet, named ? name.c_str() : nullptr);
    ASSERT_NE(event, nullptr);
    row.run(event);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Rows, AutoResetEvent,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<AutoResetCase, bool>>& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "Named" : "Unnamed");
                         });

// ---- A sleeper stopped while the epoch comes round ----

// The grant-giving sets that bring an auto-reset event's epoch back to where
// it was.
constexpr int kEpochPeriod = 2048;

struct EpochRoundCase {
    const char* name;
    // Whether a sleeper that no set has come after is asleep beside the
    // stopped one when it continues.
    bool sleeperBeside;
};

void PrintTo(const EpochRoundCase& row, std::ostream* out) { *out << row.name; }

class SleeperStoppedWhileTheEpochComesRound : public testing::TestWithParam<EpochRoundCase> {};

// A sleeper in another process is stopped; a set hands it a release, and the
// sets for this process's sleepers, each seen asleep and released in turn,
// bring the epoch back round to where the stopped one registered. Continued,
// it takes its release (its deadline may have passed meanwhile: the release
// was its own before), or with a sleeper beside it that one does, once the
// stopped one has timed out. No process ends, and nothing is left over.
TEST_P(SleeperStoppedWhileTheEpochComesRound, ItsReleaseIsTakenOnceAndNothingIsLeftOver) {
    const std::wstring name = testing_support::UniqueName(L"EpochRound");
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    Probe stopped;
    ASSERT_EQ(stopped.Ask("event " + testing_support::Narrow(name) + " 0 0"), "ok 0 existed");
    auto waited = stopped.Send("wait 0 5000");
    ASSERT_EQ(WaitUntilAsleep(stopped.Pid(), stopped.Pid()), SYS_futex);
    stopped.Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(stopped.Pid(), stopped.Pid()));
    ASSERT_TRUE(SetEvent(event));
    for (int set = 1; set < kEpochPeriod; ++set) {
        AsleepOnEvent sleeper(event);
        ASSERT_TRUE(SetEvent(event));
        ASSERT_EQ(sleeper.Finish(), WAIT_OBJECT_0) << "set " << set;
    }
    std::optional<AsleepOnEvent> beside;
    if (GetParam().sleeperBeside) beside.emplace(event);
    stopped.Signal(SIGCONT);
    const std::string answer = stopped.AnswerWithin(waited, 10s);
    if (!beside) {
        EXPECT_EQ(answer, "object_0");
    } else if (answer == "object_0") {
        EXPECT_FALSE(beside->Released()) << "one set released both";
        beside->Free();
    } else {
        EXPECT_EQ(answer, "timeout");
        EXPECT_EQ(beside->Finish(), WAIT_OBJECT_0) << "the release was lost";
    }

    // A set with nobody waiting leaves one signal, which one wait takes.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(stopped.Ask("wait 0 0"), "object_0");
    EXPECT_EQ(stopped.Ask("wait 0 0"), "timeout");
    // A reset takes it back.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(stopped.Ask("reset 0"), "ok");
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // A set releases a sleeper, and leaves nothing behind.
    {
        AsleepOnEvent sleeper(event);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(stopped.Quit().exitStatus, 0);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Rows, SleeperStoppedWhileTheEpochComesRound,
                         testing::Values(EpochRoundCase{"Alone", false},
                                         EpochRoundCase{"BesideANewSleeper", true}),
                         testing_support::RowName<EpochRoundCase>);

}  // namespace
