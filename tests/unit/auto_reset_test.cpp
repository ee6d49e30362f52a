// An auto-reset event in one process, named or not, by the rows of the table
// both builds run (tests/windows/object_cases.py) and the hand-offs around a
// thread asleep on it: a set with nobody waiting stays until a wait or a reset
// takes it, and a set reset at once still releases a thread already asleep
// on it, but only one of two; a set that finds a thread asleep hands it the
// release, so neither the setter's own wait right after nor a second set can
// leave a signal behind for a reset to miss. A sleeper in another process,
// stopped across thousands of sets: it takes its release, once, and nothing
// is left over. And sleepers whose processes
// end, are killed or exec while asleep, or once released: they no longer
// count as waiting, and a release handed to them comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "linux/internal/object_view.h"
#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "set_then_reset.h"
#include "sleeper.h"
#include "thread_state.h"
#include "unique_name.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Execs;
using testing_support::Exits;
using testing_support::Killed;
using testing_support::KilledBesideItsForkChild;
using testing_support::Probe;
using testing_support::Sleeper;
using testing_support::StartSleepers;
using testing_support::WaitUntilAsleep;
using testing_support::WaitUntilStopped;

// A thread asleep on `event` in the kernel on its futex, past any spin,
// until a set releases it.
Sleeper AsleepOn(HANDLE event) {
    Sleeper sleeper(event);
    EXPECT_EQ(sleeper.AsleepIn(), SYS_futex);
    return sleeper;
}

// Sets the event until the sleeper has been released, for up to 10 s.
void Free(Sleeper& sleeper, HANDLE event) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sleeper.Released() && std::chrono::steady_clock::now() < deadline) {
        SetEvent(event);
        std::this_thread::sleep_for(1ms);
    }
    sleeper.End();
}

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
    testing_support::SetResetAtOnceReleasesTheSleepers(event, 1, 10);
}

// How many of two threads asleep on the event one set (and, with `reset`, a
// reset at once) releases; both are freed before it returns.
int ReleasedOfTwoSleepers(HANDLE event, bool reset) {
    Sleeper first = AsleepOn(event), second = AsleepOn(event);
    EXPECT_TRUE(SetEvent(event));
    if (reset) {
        EXPECT_TRUE(ResetEvent(event));
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!first.Released() && !second.Released() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // Whichever went, the other still sleeps a while later.
    std::this_thread::sleep_for(200ms);
    const int released = int{first.Released()} + int{second.Released()};
    Free(first, event);
    Free(second, event);
    return released;
}

void SetResetAtOnceReleasesOnlyOneOfTwoSleepers(HANDLE event) {
    EXPECT_EQ(ReleasedOfTwoSleepers(event, true), 1);
}

// The first set releases the sleeper, the second finds nobody waiting and
// leaves one signal, which a reset takes back.
void TwoSets(HANDLE event, bool reset) {
    Sleeper sleeper = AsleepOn(event);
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
    Sleeper sleeper = AsleepOn(event);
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

// ---- A sleeper stopped across many sets ----

// Sets enough to bring any 11-bit count of them back round.
constexpr int kManySets = 2048;

struct StoppedSleeperCase {
    const char* name;
    // Whether a sleeper that no set has come after is asleep beside the
    // stopped one when it continues.
    bool sleeperBeside;
};

void PrintTo(const StoppedSleeperCase& row, std::ostream* out) { *out << row.name; }

// A new named auto-reset event, unsignalled, and its name in `name`.
HANDLE NewNamedEvent(const wchar_t* stem, std::wstring& name) {
    name = testing_support::UniqueName(stem);
    return CreateEventW(nullptr, FALSE, FALSE, name.c_str());
}

// Opens the event `name`, which this process has made, in the probe (its
// object 0).
void OpenInProbe(Probe& probe, const std::wstring& name) {
    ASSERT_EQ(probe.Ask("event " + testing_support::Narrow(name) + " 0 0"), "ok 0 existed");
}

class SleeperStoppedAcrossManySets : public testing::TestWithParam<StoppedSleeperCase> {};

// A sleeper in another process is stopped; a set hands it a release, and
// many sets go to this process's sleepers, each seen asleep and released in
// turn. Continued, the stopped one takes its release (its deadline may have
// passed meanwhile: the release was its own before), and a sleeper beside it
// is not released by it. No process ends, and nothing is left over.
TEST_P(SleeperStoppedAcrossManySets, ItsReleaseIsTakenOnceAndNothingIsLeftOver) {
    std::wstring name;
    HANDLE event = NewNamedEvent(L"ManySets", name);
    ASSERT_NE(event, nullptr);
    Probe stopped;
    OpenInProbe(stopped, name);
    auto waited = stopped.Send("wait 0 5000");
    ASSERT_EQ(WaitUntilAsleep(stopped.Pid(), stopped.Pid()), SYS_futex);
    stopped.Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(stopped.Pid(), stopped.Pid()));
    ASSERT_TRUE(SetEvent(event));
    for (int set = 1; set < kManySets; ++set) {
        Sleeper sleeper = AsleepOn(event);
        ASSERT_TRUE(SetEvent(event));
        ASSERT_EQ(sleeper.Finish(), WAIT_OBJECT_0) << "set " << set;
    }
    std::optional<Sleeper> beside;
    if (GetParam().sleeperBeside) beside.emplace(AsleepOn(event));
    stopped.Signal(SIGCONT);
    EXPECT_EQ(stopped.AnswerWithin(waited, 10s), "object_0");
    if (beside) {
        EXPECT_FALSE(beside->Released()) << "one set released both";
        Free(*beside, event);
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
        Sleeper sleeper = AsleepOn(event);
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(sleeper.Finish(), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(stopped.Quit().exitStatus, 0);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Rows, SleeperStoppedAcrossManySets,
                         testing::Values(StoppedSleeperCase{"Alone", false},
                                         StoppedSleeperCase{"BesideANewSleeper", true}),
                         testing_support::RowName<StoppedSleeperCase>);

// ---- Sleepers whose processes go ----

// The event `name` as the viewer (named_objects) sees it.
linux_layer::view::EventView ViewOf(const std::wstring& name) {
    std::string path, error;
    const auto objects = linux_layer::view::LookAtObjects(path, error);
    EXPECT_TRUE(objects) << error;
    if (objects) {
        for (const auto& object : *objects) {
            if (object.name == testing_support::Narrow(name) && object.event) return *object.event;
        }
    }
    ADD_FAILURE() << "the viewer does not show " << testing_support::Narrow(name);
    return {};
}

struct GoneSleeperCase {
    const char* name;
    // Ends the wait of the probe's thread `sleeper` with its process (or its
    // program, for exec).
    testing_support::ProcessEnd go;
    // Whether the sleeper was handed a release before it went (its process
    // stopped meanwhile): the release comes back, no set is needed after.
    bool releasedFirst;
};

void PrintTo(const GoneSleeperCase& row, std::ostream* out) { *out << row.name; }

class SleeperGone : public testing::TestWithParam<GoneSleeperCase> {};

// A thread of another process asleep on the event goes. From then on a set
// with nobody else waiting leaves the event signalled for one wait (or the
// release it was handed comes back as that signal), and round after round
// one set releases one of two sleepers, never both: the gone thread counts as
// waiting no more, and no release stays with it.
TEST_P(SleeperGone, ItNoLongerWaitsAndNoReleaseStaysWithIt) {
    std::wstring name;
    HANDLE event = NewNamedEvent(L"GoneSleeper", name);
    ASSERT_NE(event, nullptr);
    pid_t child = 0;
    {
        Probe probe;
        OpenInProbe(probe, name);
        std::vector<pid_t> sleeper;
        StartSleepers(probe, 1, sleeper);
        ASSERT_EQ(sleeper.size(), 1u);
        if (GetParam().releasedFirst) {
            probe.Signal(SIGSTOP);
            ASSERT_TRUE(WaitUntilStopped(probe.Pid(), sleeper[0]));
            ASSERT_TRUE(SetEvent(event));
        }
        child = GetParam().go(probe);
    }
    if (!GetParam().releasedFirst) {
        EXPECT_TRUE(SetEvent(event));
        // Handed on before the set returned: the event is seen signalled.
        const auto seen = ViewOf(name);
        EXPECT_TRUE(seen.signalled);
        EXPECT_EQ(seen.grants, 0u) << "a release is handed to a gone thread";
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0)
        << "the release stayed with the gone thread";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(ReleasedOfTwoSleepers(event, false), 1) << "round " << round;
        // What freeing the second sleeper may have left.
        while (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
        }
    }
    CloseHandle(event);
    if (child != 0) kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SleeperGone,
    testing::Values(GoneSleeperCase{"Killed", Killed, false},
                    GoneSleeperCase{"Exits", Exits, false}, GoneSleeperCase{"Execs", Execs, false},
                    GoneSleeperCase{"KilledBesideItsForkChild", KilledBesideItsForkChild, false},
                    GoneSleeperCase{"KilledOnceReleased", Killed, true}),
    testing_support::RowName<GoneSleeperCase>);

// ---- Many gone sleepers ----

// The voluntary context switches of thread `tid` of this process so far.
long ContextSwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// More sleepers than the event has places for, in processes that are then
// killed: a later waiter sleeps until a set releases it (it does not look
// again every millisecond, as it would if the gone ones still held every
// place), and that set releases it alone.
TEST(ManySleepersGone, ALaterWaiterSleepsAndOneSetReleasesIt) {
    constexpr int kProbes = 4;
    constexpr int kSleepersEach = 256;
    std::wstring name;
    HANDLE event = NewNamedEvent(L"ManyGone", name);
    ASSERT_NE(event, nullptr);
    {
        std::vector<std::unique_ptr<Probe>> probes;
        for (int i = 0; i < kProbes; ++i) {
            Probe& probe = *probes.emplace_back(std::make_unique<Probe>());
            OpenInProbe(probe, name);
            // Every one of them waits before the kills.
            std::vector<pid_t> sleepers;
            StartSleepers(probe, kSleepersEach, sleepers);
            ASSERT_EQ(sleepers.size(), static_cast<std::size_t>(kSleepersEach));
        }
        for (const auto& probe : probes) probe->Kill();
    }
    Sleeper waiter(event, 30000);
    ASSERT_EQ(waiter.AsleepIn(), SYS_futex);
    const long before = ContextSwitches(waiter.Tid());
    std::this_thread::sleep_for(500ms);
    // Asleep, it wakes at most at each 200 ms slice; looking every millisecond
    // it would have woken hundreds of times.
    EXPECT_LT(ContextSwitches(waiter.Tid()) - before, 50) << "the waiter polls";
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(waiter.Finish(), WAIT_OBJECT_0) << "the set went to a gone sleeper";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

}  // namespace
