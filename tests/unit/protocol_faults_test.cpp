// Processes meeting through a named mutex or semaphore when one of them dies,
// is stopped, or is slowed down mid-operation: a waiter is released as soon as
// what it waits for is free, and never by a creator or holder that has not let
// go. Every wait that could hang has a generous bound, past which the waiting
// probe is killed and the round fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linux/internal/wide_text.h"
#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "sleeper.h"
#include "syscall_fault.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Kind;
using testing_support::kInfinite;
using testing_support::kMutex;
using testing_support::kSemaphore;
using testing_support::Name;
using testing_support::Open;
using testing_support::OpenAndTake;
using testing_support::Probe;
using testing_support::RowName;
using testing_support::Sleeper;
using testing_support::SyscallFault;
using testing_support::WaitFor;
using testing_support::WaitUntilAsleep;

// ---- A killed holder hands what it held to its waiter ----

// The waiter arrives after the kill: the first wait is told the holder has
// gone, and only once.
void WaiterAfterTheKill(Probe& waiter, const Kind& kind, const std::string& name) {
    Probe holder;
    OpenAndTake(holder, kind, name);
    ASSERT_EQ(waiter.Ask("wait 0 100"), "timeout") << "the holder has it";
    holder.Kill();
    EXPECT_EQ(waiter.Ask("wait 0 0"), kind.afterHolderGone);
    ASSERT_EQ(waiter.Ask(kind.giveBack), "ok");
    EXPECT_EQ(waiter.Ask("wait 0 0"), "object_0") << "the holder's end is told once";
}

// The waiter is asleep when the holder is killed: it is woken at once, not at
// its deadline, which lies far beyond the bound checked.
void WaiterAsleep(Probe& waiter, const Kind& kind, const std::string& name) {
    Probe holder;
    OpenAndTake(holder, kind, name);
    auto answer = waiter.Send("wait 0 60000");
    ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
    holder.Kill();
    EXPECT_EQ(waiter.AnswerWithin(answer, 3s), kind.afterHolderGone);
}

// The kill comes at any moment around the waiter's arrival, round after round.
void WaiterArrivingAnyMoment(Probe& waiter, const Kind& kind, const std::string& name) {
    std::mt19937 random(777);
    std::uniform_int_distribution<int> delay(0, 4000);
    const auto end = Clock::now() + 3s;
    for (int round = 0; Clock::now() < end; ++round) {
        Probe holder;
        OpenAndTake(holder, kind, name);
        auto answer = waiter.Send(WaitFor(kInfinite));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        holder.Kill();
        ASSERT_EQ(waiter.AnswerWithin(answer, 3s), kind.afterHolderGone) << "round " << round;
        ASSERT_EQ(waiter.Ask(kind.giveBack), "ok");
    }
}

struct KilledHolderCase {
    const char* name;
    Kind kind;
    void (*run)(Probe& waiter, const Kind& kind, const std::string& name);
};

void PrintTo(const KilledHolderCase& row, std::ostream* out) { *out << row.name; }

class KilledHolder : public testing::TestWithParam<KilledHolderCase> {};

TEST_P(KilledHolder, HandsWhatItHeldToItsWaiter) {
    const KilledHolderCase& row = GetParam();
    const std::string name = Name(L"KilledHolder");
    Probe waiter;
    ASSERT_EQ(waiter.Ask(Open(row.kind, name)).rfind("ok 0", 0), 0u);
    row.run(waiter, row.kind, name);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledHolder,
    testing::Values(KilledHolderCase{"MutexWaiterAfterTheKill", kMutex, WaiterAfterTheKill},
                    KilledHolderCase{"SemaphoreWaiterAfterTheKill", kSemaphore, WaiterAfterTheKill},
                    KilledHolderCase{"MutexWaiterAsleep", kMutex, WaiterAsleep},
                    KilledHolderCase{"SemaphoreWaiterAsleep", kSemaphore, WaiterAsleep},
                    KilledHolderCase{"MutexAnyMoment", kMutex, WaiterArrivingAnyMoment},
                    KilledHolderCase{"SemaphoreAnyMoment", kSemaphore, WaiterArrivingAnyMoment}),
    RowName<KilledHolderCase>);

// The same with one of the waiter's system calls around its sleep slowed
// down, and the holder killed while the call is held up.
struct Slowdown {
    const char* name;
    Kind kind;
    const char* syscall;
    bool beforeTheCall;
};

void PrintTo(const Slowdown& row, std::ostream* out) { *out << row.name; }

class KilledHolderWhileTheWaiterIsSlowed : public testing::TestWithParam<Slowdown> {};

TEST_P(KilledHolderWhileTheWaiterIsSlowed, StillWakesTheWaiterWithinACoupleOfSeconds) {
    const Slowdown& row = GetParam();
    const std::string name = Name(L"SlowWaiter");
    Probe waiter;
    ASSERT_EQ(waiter.Ask(Open(row.kind, name)).rfind("ok 0", 0), 0u);
    {
        // A first refused wait sets up what the waiter keeps from one wait to
        // the next, such as its watch on the closes of the object's file.
        Probe holder;
        OpenAndTake(holder, row.kind, name);
        ASSERT_EQ(waiter.Ask("wait 0 50"), "timeout");
    }
    ASSERT_EQ(waiter.Ask("wait 0 0"), row.kind.afterHolderGone);
    ASSERT_EQ(waiter.Ask(row.kind.giveBack), "ok");
    SyscallFault slowed(waiter.Pid(), row.syscall, 500ms, row.beforeTheCall);
    SKIP_UNLESS_ATTACHED(slowed);
    // The waiter may make the call more than once before it sleeps: the kill
    // comes in the first delay, then in the second.
    for (const auto killAfter : {250ms, 750ms}) {
        SCOPED_TRACE("killed after " + std::to_string(killAfter.count()) + " ms");
        Probe holder;
        OpenAndTake(holder, row.kind, name);
        auto answer = waiter.Send(WaitFor(kInfinite));
        std::this_thread::sleep_for(killAfter);
        holder.Kill();
        // Each slowed call costs half a second; a woken waiter makes only a few.
        ASSERT_EQ(waiter.AnswerWithin(answer, 4s), row.kind.afterHolderGone);
        ASSERT_EQ(waiter.Ask(row.kind.giveBack), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KilledHolderWhileTheWaiterIsSlowed,
    testing::Values(Slowdown{"MutexFcntlReturn", kMutex, "fcntl", false},
                    Slowdown{"MutexFutexEntry", kMutex, "futex", true},
                    Slowdown{"SemaphoreFcntlReturn", kSemaphore, "fcntl", false},
                    Slowdown{"SemaphoreFutexEntry", kSemaphore, "futex", true}),
    RowName<Slowdown>);

// ---- A sleeper is woken by the end of whoever holds now ----

struct Handover {
    const char* name;
    // How the first owner lets go before the second takes the mutex: a
    // closed handle frees its holder number for the second to take up.
    std::vector<std::string> letGo;
    // What the second owner's wait returns.
    const char* secondObtains;
};

void PrintTo(const Handover& row, std::ostream* out) { *out << row.name; }

class MutexHandedOn : public testing::TestWithParam<Handover> {};

TEST_P(MutexHandedOn, KillingTheNewOwnerWakesTheWaiter) {
    const Handover& row = GetParam();
    const std::string name = Name(L"HandedOn");
    Probe first, second, waiter;
    OpenAndTake(first, kMutex, name);
    ASSERT_EQ(waiter.Ask(Open(kMutex, name)).rfind("ok 0", 0), 0u);
    for (const std::string& command : row.letGo) ASSERT_EQ(first.Ask(command), "ok");
    ASSERT_EQ(second.Ask(Open(kMutex, name)).rfind("ok 0", 0), 0u);
    ASSERT_EQ(second.Ask("wait 0 0"), row.secondObtains);
    auto answer = waiter.Send(WaitFor(kInfinite));
    EXPECT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
    second.Kill();
    EXPECT_EQ(waiter.AnswerWithin(answer, 3s), "abandoned");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MutexHandedOn,
    testing::Values(Handover{"Released", {"release 0"}, "object_0"},
                    Handover{"ReleasedAndClosed", {"release 0", "close 0"}, "object_0"},
                    Handover{"ClosedOwned", {"close 0"}, "abandoned"}),
    RowName<Handover>);

// A waiter asleep while the first holder has the unit; the unit goes on to
// another process, which is then killed.
TEST(SemaphoreHandedOn, KillingTheProcessThatTookTheUnitNextWakesTheWaiter) {
    const std::string name = Name(L"UnitHandedOn");
    int decided = 0;
    const auto end = Clock::now() + 4s;
    while (decided < 3 && Clock::now() < end) {
        Probe first, next, waiter;
        OpenAndTake(first, kSemaphore, name);
        ASSERT_EQ(waiter.Ask(Open(kSemaphore, name)).rfind("ok 0", 0), 0u);
        ASSERT_EQ(next.Ask(Open(kSemaphore, name)).rfind("ok 0", 0), 0u);
        auto waited = waiter.Send(WaitFor(kInfinite));
        auto taken = next.Send(WaitFor(kInfinite));
        ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
        ASSERT_GE(WaitUntilAsleep(next.Pid(), next.Pid()), 0);
        ASSERT_EQ(first.Ask("post 0 1"), "ok");
        // One of the two sleepers takes the unit, whichever answers first; the
        // round counts when the other process did.
        const auto answerBy = Clock::now() + 5s;
        while (taken.wait_for(1ms) != std::future_status::ready &&
               waited.wait_for(1ms) != std::future_status::ready && Clock::now() < answerBy) {
        }
        if (taken.wait_for(0s) != std::future_status::ready) {
            EXPECT_EQ(waiter.AnswerWithin(waited, 3s), "object_0");
            // The other sleeper can get nothing now: end it.
            EXPECT_NE(next.AnswerWithin(taken, 1ms), "object_0");
            continue;
        }
        ASSERT_EQ(next.AnswerWithin(taken, 3s), "object_0");
        ++decided;
        next.Kill();
        ASSERT_EQ(waiter.AnswerWithin(waited, 3s), "object_0") << "round " << decided;
    }
    EXPECT_GT(decided, 0) << "the unit never went to the other process";
}

// ---- The owner closes its process's last handle ----

TEST(MutexClosedByItsOwner, TheNextOwnerGetsItAbandoned) {
    const struct {
        const char* name;
        bool waiterAsleep;
    } rows[] = {{"waiter asleep", true}, {"waiter after the close", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = Name(L"ClosedOwned");
        Probe owner, waiter;
        OpenAndTake(owner, kMutex, name);
        ASSERT_EQ(waiter.Ask(Open(kMutex, name)).rfind("ok 0", 0), 0u);
        if (row.waiterAsleep) {
            auto answer = waiter.Send(WaitFor(kInfinite));
            ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
            EXPECT_EQ(owner.Ask("close 0"), "ok");
            EXPECT_EQ(waiter.AnswerWithin(answer, 3s), "abandoned");
        } else {
            EXPECT_EQ(owner.Ask("close 0"), "ok");
            EXPECT_EQ(waiter.Ask("wait 0 0"), "abandoned");
        }
    }
}

// The close races a waiter arriving in another process.
TEST(MutexClosedByItsOwner, NeverLeavesTheMutexOwnedByNobody) {
    const std::string name = Name(L"ClosedOwnedRace");
    Probe owner, waiter;
    ASSERT_EQ(waiter.Ask(Open(kMutex, name)).rfind("ok 0", 0), 0u);
    std::mt19937 random(99);
    std::uniform_int_distribution<int> delay(0, 1000);
    const auto end = Clock::now() + 2s;
    for (int round = 0; Clock::now() < end; ++round) {
        const std::string index = std::to_string(round);
        ASSERT_EQ(owner.Ask(Open(kMutex, name)), "ok " + index + " existed");
        ASSERT_EQ(owner.Ask("wait " + index + " 0"), "object_0");
        auto answer = waiter.Send(WaitFor(kInfinite));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ASSERT_EQ(owner.Ask("close " + index), "ok");
        ASSERT_EQ(waiter.AnswerWithin(answer, 3s), "abandoned") << "round " << round;
        ASSERT_EQ(waiter.Ask("release 0"), "ok");
    }
}

// ---- The last handle closed while a thread of the process waits on it ----

// Another thread closes the last handle; the wait then obtains the mutex,
// released by another process, and keeps it until its thread ends.
TEST(MutexClosedDuringAWait, AWaitThatObtainsItAfterwardsKeepsIt) {
    const std::string name = Name(L"ClosedWaited");
    Probe owner, third;
    ASSERT_EQ(owner.Ask("mutex " + name + " 1"), "ok 0 created");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, linux_layer::WideFromUtf8(name).c_str());
    ASSERT_NE(mutex, nullptr);
    Sleeper waiter(mutex, 10000);
    ASSERT_TRUE(CloseHandle(mutex));
    ASSERT_EQ(owner.Ask("release 0"), "ok");
    EXPECT_EQ(waiter.ResultWithin(3s), WAIT_OBJECT_0);
    ASSERT_EQ(third.Ask(Open(kMutex, name)).rfind("ok 0", 0), 0u);
    EXPECT_EQ(third.Ask("wait 0 300"), "timeout") << "the waiting thread owns it";
    waiter.End();
    EXPECT_EQ(third.Ask("wait 0 3000"), "abandoned") << "its thread ended owning it";
}

// The owner closes the last handle: it lets go at once, and the thread asleep
// on that handle obtains the mutex abandoned.
TEST(MutexClosedDuringAWait, TheOwnersCloseAbandonsItToTheWaitingThread) {
    const std::string name = Name(L"ClosedByOwnerWaited");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, linux_layer::WideFromUtf8(name).c_str());
    ASSERT_NE(mutex, nullptr);
    Probe third;
    ASSERT_EQ(third.Ask(Open(kMutex, name)), "ok 0 existed");
    Sleeper waiter(mutex, 10000);
    ASSERT_TRUE(CloseHandle(mutex));
    EXPECT_EQ(waiter.ResultWithin(3s), WAIT_ABANDONED);
    EXPECT_EQ(third.Ask("wait 0 300"), "timeout") << "the waiting thread owns it";
    waiter.End();
    EXPECT_EQ(third.Ask("wait 0 3000"), "abandoned") << "its thread ended owning it";
}

// ---- A semaphore's last handle closed while a thread of the process waits on it ----

struct ClosedUnderAWait {
    const char* name;
    // Whether the closing process holds the unit as it closes, which the
    // close gives back at once (its own sleeper is the only one waiting);
    // otherwise the other process releases it afterwards.
    bool holdsTheUnit;
    testing_support::ProcessEnd end;
};

void PrintTo(const ClosedUnderAWait& row, std::ostream* out) { *out << row.name; }

class SemaphoreClosedDuringAWait : public testing::TestWithParam<ClosedUnderAWait> {};

// Both probes open the semaphore `name` of one unit, which one of them takes;
// a thread of `closer` waits for it, and `closer` closes its handle. The
// sleeper obtains the unit: given back by the close, or released by `other`.
void CloseUnderAWaitThatObtainsTheUnit(Probe& other, Probe& closer, const std::string& name,
                                       bool closerHoldsTheUnit) {
    ASSERT_EQ(other.Ask(Open(kSemaphore, name)), "ok 0 created");
    ASSERT_EQ(closer.Ask(Open(kSemaphore, name)), "ok 0 existed");
    ASSERT_EQ((closerHoldsTheUnit ? closer : other).Ask("wait 0 0"), "object_0");
    std::vector<pid_t> sleeper;
    testing_support::StartSleepers(closer, 1, sleeper);
    ASSERT_EQ(sleeper.size(), 1u);
    ASSERT_EQ(closer.Ask("close 0"), "ok");
    if (!closerHoldsTheUnit) {
        ASSERT_EQ(other.Ask("post 0 1"), "ok");
    }
    ASSERT_EQ(closer.Ask("woken 0 3000"), "object_0");
}

// The wait obtains the only unit after the close: the unit stays taken, as
// the platform leaves it, until the process ends, and then comes back.
TEST_P(SemaphoreClosedDuringAWait, AUnitObtainedAfterwardsStaysTakenUntilTheProcessEnds) {
    const ClosedUnderAWait& row = GetParam();
    Probe other, closer;
    CloseUnderAWaitThatObtainsTheUnit(other, closer, Name(L"ClosedUnderAWait"), row.holdsTheUnit);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(other.Ask("wait 0 300"), "timeout") << "the sleeper holds the unit";
    const pid_t child = row.end(closer);
    EXPECT_EQ(other.Ask("wait 0 3000"), "object_0") << "it comes back at the process's end";
    if (child != 0) kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SemaphoreClosedDuringAWait,
    testing::Values(
        ClosedUnderAWait{"ReleasedAfterTheCloseThenKilled", false, testing_support::Killed},
        ClosedUnderAWait{"GivenBackByTheCloseThenExits", true, testing_support::Exits},
        ClosedUnderAWait{"ReleasedAfterTheCloseThenExecs", false, testing_support::Execs},
        ClosedUnderAWait{"GivenBackByTheCloseThenKilledBesideAForkChild", true,
                         testing_support::KilledBesideItsForkChild}),
    RowName<ClosedUnderAWait>);

// The kept unit keeps no name: once the other process closes too, the next
// open makes the semaphore afresh.
TEST(SemaphoreClosedDuringAWait, TheUnitObtainedAfterwardsKeepsNoName) {
    const std::string name = Name(L"ClosedUnderAWaitName");
    Probe other, closer, next;
    CloseUnderAWaitThatObtainsTheUnit(other, closer, name, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(other.Ask("close 0"), "ok");
    EXPECT_EQ(next.Ask(Open(kSemaphore, name)), "ok 0 created");
    EXPECT_EQ(next.Ask("wait 0 0"), "object_0");
}

// The close's give-back is cut short by a third process holding the release
// lock (as one stopped inside a release would). The deletion at the end of
// the wait in progress gives back what the process held at the close if the
// lock is free by then, never the unit the wait has obtained since.
struct CutShortClose {
    const char* name;
    // Whether the release lock is let go before the wait obtains its unit.
    bool lockFreeAtTheDeletion;
};

void PrintTo(const CutShortClose& row, std::ostream* out) { *out << row.name; }

class SemaphoreCloseCutShortDuringAWait : public testing::TestWithParam<CutShortClose> {};

TEST_P(SemaphoreCloseCutShortDuringAWait, TheUnitObtainedAfterwardsStaysTaken) {
    const CutShortClose& row = GetParam();
    const std::string name = Name(L"CutShortClose");
    Probe other, closer, locker;
    ASSERT_EQ(other.Ask("semaphore " + name + " 3 3"), "ok 0 created");
    ASSERT_EQ(closer.Ask("semaphore " + name + " 3 3"), "ok 0 existed");
    ASSERT_EQ(locker.Ask("semaphore " + name + " 3 3"), "ok 0 existed");
    ASSERT_EQ(closer.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(other.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(other.Ask("wait 0 0"), "object_0");
    std::vector<pid_t> sleeper;
    testing_support::StartSleepers(closer, 1, sleeper);
    ASSERT_EQ(sleeper.size(), 1u);
    ASSERT_EQ(locker.Ask("holdrelease 0"), "ok");
    ASSERT_EQ(closer.Ask("close 0"), "ok");
    if (row.lockFreeAtTheDeletion) {
        ASSERT_EQ(locker.Ask("droprelease 0"), "ok");
    }
    ASSERT_EQ(other.Ask("post 0 1"), "ok");
    EXPECT_EQ(closer.Ask("woken 0 3000"), "object_0");
    if (!row.lockFreeAtTheDeletion) {
        ASSERT_EQ(locker.Ask("droprelease 0"), "ok");
    }
    if (row.lockFreeAtTheDeletion) {
        EXPECT_EQ(other.Ask("wait 0 3000"), "object_0") << "the unit held at the close came back";
    }
    EXPECT_EQ(other.Ask("wait 0 300"), "timeout") << "the sleeper's unit stays taken";
    closer.Kill();
    EXPECT_EQ(other.Ask("wait 0 3000"), "object_0") << "what the process held comes back";
    if (!row.lockFreeAtTheDeletion) {
        EXPECT_EQ(other.Ask("wait 0 3000"), "object_0") << "both units come back";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SemaphoreCloseCutShortDuringAWait,
                         testing::Values(CutShortClose{"LockFreeBeforeTheWaitEnds", true},
                                         CutShortClose{"LockHeldUntilAfterTheWaitEnds", false}),
                         RowName<CutShortClose>);

// ---- A mutex created owned is its creator's from the start ----

class CreatedOwned : public testing::TestWithParam<bool> {};

TEST_P(CreatedOwned, AProcessOpeningTheNewNameAtOnceNeverObtainsIt) {
    const bool slowed = GetParam();
    Probe creator, opener;
    std::unique_ptr<SyscallFault> delay;
    if (slowed) {
        delay = std::make_unique<SyscallFault>(creator.Pid(), "all", 20ms);
        SKIP_UNLESS_ATTACHED(*delay);
    }
    const auto end = Clock::now() + (slowed ? 4s : 2s);
    for (int round = 0; Clock::now() < end && (!slowed || round < 4); ++round) {
        const std::string name = Name(L"CreatedOwned");
        const std::string index = std::to_string(round);
        auto grabbed = opener.Send("grab " + name + " 10000");
        std::this_thread::sleep_for(2ms);
        auto created = creator.Send("mutex " + name + " 1");
        const std::string grab = opener.AnswerWithin(grabbed, 20s);
        if (grab == "created " + index) {
            // The opener came first, from the file's first instant: then it
            // made the mutex, and the other opens an existing one, unowned.
            EXPECT_EQ(creator.AnswerWithin(created, 20s), "ok " + index + " existed");
            ASSERT_EQ(creator.Ask("release " + index).rfind("error 288", 0), 0u);
            continue;
        }
        const bool stolen = grab.rfind("object_0", 0) == 0 || grab.rfind("abandoned", 0) == 0;
        // Let a blocked creator go, so the round can end.
        if (stolen) opener.Ask("release " + index);
        EXPECT_EQ(grab, "timeout " + index) << "round " << round;
        EXPECT_EQ(creator.AnswerWithin(created, 20s), "ok " + index + " created")
            << "round " << round;
        if (stolen) return;
        ASSERT_EQ(creator.Ask("release " + index), "ok");
        ASSERT_EQ(opener.Ask("wait " + index + " 0"), "object_0");
        ASSERT_EQ(opener.Ask("release " + index), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Creators, CreatedOwned, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "SlowedUnderStrace" : "AtFullSpeed");
                         });

// ---- The last handle closed while another thread of the process owns it ----

// Which probe a step runs in: the process whose worker 1 owns the mutex, the
// process that holds the name beside it, or a third one.
enum class In { kOwner, kHolder, kThird };

struct ReopenStep {
    In in;
    const char* command;  // %s for the name; "kill" kills the probe
    // The answer with an error's reason and a fork child's pid left out.
    const char* answer;
};

struct Reopened {
    const char* name;
    std::vector<ReopenStep> meanwhile;  // between the close and the reopen
    const char* reopen;                 // the answer to opening the name again
    std::vector<ReopenStep> after;
};

void PrintTo(const Reopened& row, std::ostream* out) { *out << row.name; }

// What a step's answer must be: "error CODE" without the reason, and a fork's
// answers without the child's pid.
std::string Comparable(const std::string& answer) {
    if (answer.rfind("error ", 0) == 0) return answer.substr(0, answer.find(' ', 6));
    if (answer.rfind("child ", 0) == 0) return answer.substr(answer.find(" | ") + 3);
    return answer;
}

class MutexReopenedByTheOwnersProcess : public testing::TestWithParam<Reopened> {};

// Worker 1 owns the mutex when the main thread closes the process's last
// handle; the process then opens the name again. While another process has
// held the name since, it is the same mutex, still the worker's, which it
// releases through the new handle. Once no other process held it, the name
// went with the last handle and the open makes a new mutex.
TEST_P(MutexReopenedByTheOwnersProcess, FindsItStillOwnedWhileTheNameLived) {
    const Reopened& row = GetParam();
    const std::string name = Name(L"Reopened");
    Probe owner, holder, third;
    const auto run = [&](const ReopenStep& step) {
        Probe& probe = step.in == In::kOwner ? owner : step.in == In::kHolder ? holder : third;
        if (std::string(step.command) == "kill") return probe.Kill();
        char command[160];
        std::snprintf(command, sizeof command, step.command, name.c_str());
        EXPECT_EQ(Comparable(probe.Ask(command)), step.answer) << command;
    };
    ASSERT_EQ(holder.Ask(Open(kMutex, name)), "ok 0 created");
    ASSERT_EQ(owner.Ask(Open(kMutex, name)), "ok 0 existed");
    ASSERT_EQ(owner.Ask("on 1 3000 wait 0 0"), "object_0");
    ASSERT_EQ(owner.Ask("close 0"), "ok");
    for (const ReopenStep& step : row.meanwhile) run(step);
    ASSERT_EQ(owner.Ask(Open(kMutex, name)), row.reopen);
    for (const ReopenStep& step : row.after) run(step);
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, MutexReopenedByTheOwnersProcess,
    testing::Values(
        Reopened{
            "HeldByAnotherProcessAllAlong",
            {},
            "ok 1 existed",
            {{In::kOwner, "on 1 3000 release 1", "ok"}, {In::kHolder, "wait 0 0", "object_0"}}},
        Reopened{"HeldAllAlongAndTakenAgain",
                 {},
                 "ok 1 existed",
                 {{In::kOwner, "on 1 3000 wait 1 0", "object_0"},
                  {In::kOwner, "on 1 3000 release 1", "ok"},
                  {In::kHolder, "wait 0 0", "timeout"},
                  {In::kOwner, "on 1 3000 release 1", "ok"},
                  {In::kHolder, "wait 0 0", "object_0"}}},
        // The reopened handle's close keeps the memory again, for the next open.
        Reopened{"ClosedAndOpenedAgainOnceMore",
                 {},
                 "ok 1 existed",
                 {{In::kOwner, "close 1", "ok"},
                  {In::kOwner, "mutex %s 0", "ok 2 existed"},
                  {In::kOwner, "on 1 3000 release 2", "ok"},
                  {In::kHolder, "wait 0 0", "object_0"}}},
        Reopened{"ItsOwnerEnded",
                 {{In::kOwner, "end 1", "ok"}},
                 "ok 1 existed",
                 {{In::kOwner, "wait 1 0", "abandoned"}}},
        // Not mapped in the child: the child's open maps the file itself.
        Reopened{"AForkChildOpenedIt",
                 {{In::kOwner, "fork mutex %s 0; wait 1 0", "ok 1 existed | timeout | exit 0"}},
                 "ok 1 existed",
                 {{In::kOwner, "on 1 3000 release 1", "ok"}}},
        Reopened{"TheOtherProcessClosedIt",
                 {{In::kHolder, "close 0", "ok"}},
                 "ok 1 created",
                 {{In::kOwner, "on 1 3000 release 1", "error 288"},
                  {In::kOwner, "on 1 3000 wait 1 0", "object_0"}}},
        Reopened{"TheOtherProcessWasKilled",
                 {{In::kHolder, "kill", nullptr}},
                 "ok 1 created",
                 {{In::kOwner, "on 1 3000 release 1", "error 288"}}},
        // The killed holder's file is left behind, and the third process's
        // open makes a new mutex: never in the file the owner's process
        // still has mapped.
        Reopened{"TheOtherProcessWasKilledAndAThirdOpenedIt",
                 {{In::kHolder, "kill", nullptr}, {In::kThird, "mutex %s 0", "ok 0 created"}},
                 "ok 1 existed",
                 {{In::kOwner, "on 1 3000 release 1", "error 288"},
                  {In::kThird, "wait 0 0", "object_0"}}}),
    RowName<Reopened>);

// ---- A process stopped mid-operation blocks nobody else ----

struct StoppedIn {
    const char* name;
    // Run in the stopped process before it is slowed (or null), and the
    // operation it is stopped in.
    const char* before;
    const char* operation;
};

void PrintTo(const StoppedIn& row, std::ostream* out) { *out << row.name; }

class StoppedProcess : public testing::TestWithParam<StoppedIn> {};

TEST_P(StoppedProcess, DoesNotBlockCreatingOpeningOrClosingAnotherName) {
    const StoppedIn& row = GetParam();
    const std::string x = Name(L"StoppedX");
    Probe stopped, first, second;
    // The namespace is open before the slowdown.
    ASSERT_EQ(stopped.Ask("event " + Name(L"Opened") + " 1 0").rfind("ok", 0), 0u);
    if (row.before != nullptr) {
        char before[160];
        std::snprintf(before, sizeof before, row.before, x.c_str());
        ASSERT_EQ(stopped.Ask(before).rfind("ok", 0), 0u);
    }
    char operation[160];
    std::snprintf(operation, sizeof operation, row.operation, x.c_str());
    // Every system call of the stopped process then takes a second, so it
    // stays within the operation for many seconds.
    SyscallFault delay(stopped.Pid(), "all", 1s);
    SKIP_UNLESS_ATTACHED(delay);
    auto answer = stopped.Send(operation);
    std::this_thread::sleep_for(2500ms);
    const std::string y = Name(L"StoppedY");
    EXPECT_EQ(first.Ask("mutex " + y + " 0", 3s), "ok 0 created");
    EXPECT_EQ(second.Ask("mutex " + y + " 0", 3s), "ok 0 existed");
    EXPECT_EQ(first.Ask("close 0", 3s), "ok");
    EXPECT_EQ(second.Ask("close 0", 3s), "ok");
    stopped.AnswerWithin(answer, 1ms);
}

INSTANTIATE_TEST_SUITE_P(Operations, StoppedProcess,
                         testing::Values(StoppedIn{"Creating", nullptr, "mutex %s 0"},
                                         StoppedIn{"Closing", "mutex %s 0", "close 1"}),
                         RowName<StoppedIn>);

// A holder stopped with SIGSTOP neither ends nor gives back: a wait with a
// time limit ends at its limit, refused.
TEST(StoppedHolder, ARefusedTimedWaitStillEndsAfterItsLimit) {
    for (const Kind& kind : {kMutex, kSemaphore}) {
        SCOPED_TRACE(kind.name);
        const std::string name = Name(L"StoppedHolder");
        Probe holder, waiter;
        OpenAndTake(holder, kind, name);
        ASSERT_EQ(waiter.Ask(Open(kind, name)).rfind("ok 0", 0), 0u);
        holder.Signal(SIGSTOP);
        const auto begin = Clock::now();
        EXPECT_EQ(waiter.Ask("wait 0 100", 10s), "timeout");
        const auto took = Clock::now() - begin;
        EXPECT_GE(took, 100ms);
        EXPECT_LT(took, 2s);
        holder.Signal(SIGCONT);
    }
}

// Gone holders whose units cannot come back while another process keeps the
// release lock (as one stopped inside a release would): a timed wait still
// ends near its limit, however many holders it finds gone.
TEST(StoppedReleaser, TimedWaitsPastManyGoneHoldersEndNearTheirLimit) {
    constexpr int kHolders = 16;
    const std::string name = Name(L"StoppedReleaser");
    const std::string open =
        "semaphore " + name + " " + std::to_string(kHolders) + " " + std::to_string(kHolders);
    Probe releaser, waiter;
    ASSERT_EQ(releaser.Ask(open), "ok 0 created");
    {
        std::vector<std::unique_ptr<Probe>> holders;
        for (int i = 0; i < kHolders; ++i) {
            holders.push_back(std::make_unique<Probe>());
            ASSERT_EQ(holders.back()->Ask(open), "ok 0 existed");
            ASSERT_EQ(holders.back()->Ask("wait 0 0"), "object_0");
        }
        ASSERT_EQ(releaser.Ask("holdrelease 0"), "ok");
        for (auto& holder : holders) holder->Kill();
    }
    ASSERT_EQ(waiter.Ask(open), "ok 0 existed");
    for (const auto limit : {0ms, 50ms}) {
        SCOPED_TRACE(std::to_string(limit.count()) + " ms");
        const auto begin = Clock::now();
        EXPECT_EQ(waiter.Ask("wait 0 " + std::to_string(limit.count()), 10s), "timeout");
        EXPECT_LT(Clock::now() - begin, limit + 150ms);
    }
    ASSERT_EQ(releaser.Ask("droprelease 0"), "ok");
    EXPECT_EQ(waiter.Ask("wait 0 3000"), "object_0") << "recovered once the lock is free";
}

// ---- A waiter refused descriptors, watches or threads ----

// What the waiter is refused: any descriptor (it is at its limit), every
// inotify instance (as at the user's limit of them), or any new thread (as at
// the user's thread limit). The layer needs none of them to find a holder
// gone; these rows keep it so.
enum class Blinded { kDescriptorLimit, kWatchRefused, kThreadRefused };

struct Unwatched {
    const char* name;
    Kind kind;
    Blinded blinded;
    const char* milliseconds;
    std::chrono::milliseconds bound;
};

void PrintTo(const Unwatched& row, std::ostream* out) { *out << row.name; }

class UnwatchingWaiter : public testing::TestWithParam<Unwatched> {};

TEST_P(UnwatchingWaiter, StillObtainsWhatAKilledHolderHeld) {
    const Unwatched& row = GetParam();
    const std::string name = Name(L"Unwatched");
    Probe holder, waiter;
    OpenAndTake(holder, row.kind, name);
    ASSERT_EQ(waiter.Ask(Open(row.kind, name)).rfind("ok 0", 0), 0u);
    std::unique_ptr<SyscallFault> refusal;
    if (row.blinded == Blinded::kDescriptorLimit) {
        const std::string limited = waiter.Ask("nofile");
        if (limited == "unsupported") GTEST_SKIP() << "the sanitizers need spare descriptors";
        ASSERT_EQ(limited.rfind("ok", 0), 0u) << limited;
    } else {
        const char* syscall =
            row.blinded == Blinded::kWatchRefused ? "inotify_init1" : "clone,clone3";
        const bool thread = row.blinded == Blinded::kThreadRefused;
        refusal = std::make_unique<SyscallFault>(waiter.Pid(), syscall,
                                                 thread ? "error=EAGAIN" : "error=EMFILE");
        SKIP_UNLESS_ATTACHED(*refusal);
    }
    auto answer = waiter.Send(WaitFor(row.milliseconds));
    EXPECT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
    holder.Kill();
    EXPECT_EQ(waiter.AnswerWithin(answer, row.bound), row.kind.afterHolderGone);
}

INSTANTIATE_TEST_SUITE_P(Waits, UnwatchingWaiter,
                         testing::Values(Unwatched{"MutexAtLimitInfinite", kMutex,
                                                   Blinded::kDescriptorLimit, kInfinite, 5s},
                                         Unwatched{"MutexAtLimitThreeSeconds", kMutex,
                                                   Blinded::kDescriptorLimit, "3000", 8s},
                                         Unwatched{"SemaphoreAtLimitInfinite", kSemaphore,
                                                   Blinded::kDescriptorLimit, kInfinite, 5s},
                                         Unwatched{"SemaphoreWatchRefusedInfinite", kSemaphore,
                                                   Blinded::kWatchRefused, kInfinite, 5s},
                                         Unwatched{"SemaphoreThreadRefusedInfinite", kSemaphore,
                                                   Blinded::kThreadRefused, kInfinite, 5s}),
                         RowName<Unwatched>);

}  // namespace
