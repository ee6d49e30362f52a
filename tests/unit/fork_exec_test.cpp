// Processes that exec or fork while they hold named objects. An exec ends
// the process's use of its objects as an end would, though the process lives
// on. A forked child inherits no object: its handles from before the fork are
// refused, closing them leaves the parent's objects as they were, and the
// child opens what it needs again, as a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linux/internal/wide_text.h"
#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::Forked;
using testing_support::Kind;
using testing_support::kInfinite;
using testing_support::kMutex;
using testing_support::kSemaphore;
using testing_support::Name;
using testing_support::Open;
using testing_support::OpenAndTake;
using testing_support::ParseFork;
using testing_support::Probe;
using testing_support::RowName;
using testing_support::WaitFor;
using testing_support::WaitUntilAsleep;

constexpr char kExecSleep[] = "exec sleep 30";

struct ExecCase {
    const char* name;
    Kind kind;
    // The waiter sleeps before the holder execs, or arrives afterwards.
    bool waiterAsleep;
};

void PrintTo(const ExecCase& row, std::ostream* out) { *out << row.name; }

class HolderThatExecs : public testing::TestWithParam<ExecCase> {};

TEST_P(HolderThatExecs, GivesBackWhatItHeld) {
    const ExecCase& row = GetParam();
    const std::string name = Name(L"Exec");
    Probe holder, waiter;
    OpenAndTake(holder, row.kind, name);
    ASSERT_EQ(waiter.Ask(Open(row.kind, name)).rfind("ok 0", 0), 0u);
    if (!row.waiterAsleep) {
        EXPECT_EQ(holder.Ask(kExecSleep, 300ms), "") << "no answer from an exec";
        EXPECT_EQ(waiter.Ask("wait 0 2000"), row.kind.afterHolderGone);
        return;
    }
    auto answer = waiter.Send(WaitFor(kInfinite));
    ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
    EXPECT_EQ(holder.Ask(kExecSleep, 300ms), "") << "no answer from an exec";
    EXPECT_EQ(waiter.AnswerWithin(answer, 3s), row.kind.afterHolderGone);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HolderThatExecs,
                         testing::Values(ExecCase{"MutexWaiterAsleep", kMutex, true},
                                         ExecCase{"MutexWaiterAfter", kMutex, false},
                                         ExecCase{"SemaphoreWaiterAsleep", kSemaphore, true},
                                         ExecCase{"SemaphoreWaiterAfter", kSemaphore, false}),
                         RowName<ExecCase>);

// An exec lets go of the holder's number at once, so a sleeping waiter has
// the unit back within milliseconds, as after a death, in every round: far
// within the long slice of a sleep that has no other holder to look for.
TEST(SemaphoreHolderThatExecs, GivesTheUnitBackPromptlyEveryTime) {
    const std::string name = Name(L"ExecPrompt");
    Probe waiter;
    ASSERT_EQ(waiter.Ask(Open(kSemaphore, name)).rfind("ok 0", 0), 0u);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Probe holder;
        OpenAndTake(holder, kSemaphore, name);
        auto answer = waiter.Send(WaitFor(kInfinite));
        ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
        auto obtained = std::async(std::launch::async, [&] {
            std::string result = waiter.AnswerWithin(answer, 3s);
            return std::make_pair(result, Clock::now());
        });
        const auto exec = Clock::now();
        EXPECT_EQ(holder.Ask(kExecSleep, 300ms), "") << "no answer from an exec";
        const auto [result, when] = obtained.get();
        EXPECT_EQ(result, "object_0");
        EXPECT_LT(when - exec, 100ms);
        ASSERT_EQ(waiter.Ask("post 0 1"), "ok");
    }
}

// fork() in a loop while a sleeper of this process recovers what a killed
// holder held, each round: the fork's preparation must never wait for a lock
// that a thread holds while it waits for another. A hang ends the process.
TEST(ForkDuringRecovery, NeitherForkNorTheWaitHangs) {
    const std::string name = Name(L"ForkRecovery");
    Probe first;
    OpenAndTake(first, kSemaphore, name);
    first.Kill();
    const std::wstring wide = linux_layer::WideFromUtf8(name);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, wide.c_str());
    ASSERT_NE(semaphore, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> forks{0};
    std::thread forker([&] {
        while (!stop.load()) {
            const pid_t child = fork();
            if (child == 0) _exit(0);
            if (child > 0) waitpid(child, nullptr, 0);
            forks.fetch_add(1);
        }
    });
    std::mt19937 random(5);
    std::uniform_int_distribution<int> delay(0, 3000);
    const auto end = Clock::now() + 4s;
    for (int round = 0; Clock::now() < end; ++round) {
        Probe holder;
        OpenAndTake(holder, kSemaphore, name);
        // Detached, so that a hang can end the process rather than the test.
        auto waited = std::make_shared<std::promise<DWORD>>();
        auto result = waited->get_future();
        std::thread([waited, semaphore] {
            waited->set_value(WaitForSingleObject(semaphore, 20000));
        }).detach();
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        holder.Kill();
        const int forksBefore = forks.load();
        const bool ended = result.wait_for(10s) == std::future_status::ready;
        // On a busy machine a fork and its child's end take tens of
        // milliseconds (50 ms beside 30 busy loops); 10 s without one is a hang.
        const auto limit = Clock::now() + 10s;
        while (ended && forks.load() == forksBefore && Clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        if (!ended || forks.load() == forksBefore) {
            std::fprintf(stderr, "round %d: %s hangs\n", round, ended ? "fork" : "the wait");
            std::_Exit(1);
        }
        ASSERT_EQ(result.get(), static_cast<DWORD>(WAIT_OBJECT_0)) << "round " << round;
        ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    }
    stop.store(true);
    forker.join();
    CloseHandle(semaphore);
}

// A child that neither execs nor closes anything still has its parent's
// mappings; they must not keep the parent's hold on the object past the
// parent's end: a waiter gets what the parent held, and the last real holder
// removes the name.
struct LongLivedChildCase {
    const char* name;
    Kind kind;
    bool execs;  // the holder execs rather than dies
};

void PrintTo(const LongLivedChildCase& row, std::ostream* out) { *out << row.name; }

class HolderWithALongLivedChild : public testing::TestWithParam<LongLivedChildCase> {};

TEST_P(HolderWithALongLivedChild, GivesBackWhatItHeldWhenItEnds) {
    const LongLivedChildCase& row = GetParam();
    const std::string name = Name(L"ForkLives");
    Probe holder, waiter;
    OpenAndTake(holder, row.kind, name);
    ASSERT_EQ(waiter.Ask(Open(row.kind, name)).rfind("ok 0", 0), 0u);
    const pid_t child = ParseFork(holder.Ask("spawn 30")).child;
    ASSERT_NE(child, 0);
    if (row.execs) {
        EXPECT_EQ(holder.Ask(kExecSleep, 300ms), "") << "no answer from an exec";
    } else {
        holder.Kill();
    }
    EXPECT_EQ(waiter.Ask("wait 0 2000"), row.kind.afterHolderGone);
    EXPECT_EQ(waiter.Ask("close 0"), "ok");
    Probe third;
    EXPECT_EQ(third.Ask(Open(row.kind, name)).rfind("ok 0 created", 0), 0u)
        << "the child kept the name";
    kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HolderWithALongLivedChild,
    testing::Values(LongLivedChildCase{"SemaphoreHolderDies", kSemaphore, false},
                    LongLivedChildCase{"SemaphoreHolderExecs", kSemaphore, true},
                    LongLivedChildCase{"MutexOwnerDies", kMutex, false}),
    RowName<LongLivedChildCase>);

// One kind of object held by a parent that forks.
struct ForkCase {
    const char* name;
    const char* open;  // with %s for the name, in the parent
    const char* take;  // a wait in the parent, after opening; may be empty
    const char* use;   // the kind's own operation, on the inherited handle
};

void PrintTo(const ForkCase& row, std::ostream* out) { *out << row.name; }

class ForkedChild : public testing::TestWithParam<ForkCase> {};

TEST_P(ForkedChild, IsRefusedItsInheritedHandlesAndClosingThemLeavesTheParentsObject) {
    const ForkCase& row = GetParam();
    const std::string name = Name(L"Fork");
    const Kind kind{row.name, row.open, "", ""};
    Probe parent, third;
    ASSERT_EQ(parent.Ask(Open(kind, name)), "ok 0 created");
    if (*row.take != '\0') {
        ASSERT_EQ(parent.Ask(row.take), "object_0");
    }
    const Forked forked = ParseFork(
        parent.Ask(std::string("fork wait 0 0; lasterror; ") + row.use + "; lasterror; close 0"));
    const std::vector<std::string>& parts = forked.answers;
    ASSERT_EQ(parts.size(), 6u) << parts[0];
    EXPECT_NE(forked.child, 0);
    EXPECT_EQ(parts[0], "failed") << "a wait on an inherited handle";
    EXPECT_EQ(parts[1], "6");
    EXPECT_EQ(parts[2].rfind("error 6 ", 0), 0u) << row.use << ": " << parts[2];
    EXPECT_EQ(parts[3], "6");
    EXPECT_EQ(parts[4], "ok") << "closing an inherited handle";
    EXPECT_EQ(parts[5], "exit 0");
    // The child has exited; the parent's object is still the one under the name.
    EXPECT_EQ(third.Ask(Open(kind, name)), "ok 0 existed");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForkedChild,
                         testing::Values(ForkCase{"OwnedMutex", "mutex %s 1", "", "release 0"},
                                         ForkCase{"Event", "event %s 1 1", "", "set 0"},
                                         ForkCase{"Semaphore", "semaphore %s 1 2", "", "post 0 1"},
                                         ForkCase{"SemaphoreWithAUnitTaken", "semaphore %s 1 1",
                                                  "wait 0 0", "post 0 1"}),
                         RowName<ForkCase>);

// The parent keeps its mutex through the child's whole life.
TEST(ForkedChildOfAnOwner, NeitherTakesNorFreesTheParentsMutex) {
    const std::string name = Name(L"ForkOwner");
    Probe parent, third;
    ASSERT_EQ(parent.Ask("mutex " + name + " 1"), "ok 0 created");
    const std::vector<std::string> parts =
        ParseFork(parent.Ask("fork release 0; close 0; mutex " + name + " 0; wait 1 0; release 1"))
            .answers;
    ASSERT_EQ(parts.size(), 6u) << parts[0];
    EXPECT_EQ(parts[0].rfind("error 6 ", 0), 0u) << "release through an inherited handle";
    EXPECT_EQ(parts[1], "ok");
    EXPECT_EQ(parts[2], "ok 1 existed") << "the child opens the parent's mutex anew";
    EXPECT_EQ(parts[3], "timeout") << "the parent owns it";
    EXPECT_EQ(parts[4].rfind("error 288 ", 0), 0u) << "the child never obtained it";
    EXPECT_EQ(parts[5], "exit 0");
    ASSERT_EQ(third.Ask("mutex " + name + " 0"), "ok 0 existed");
    EXPECT_EQ(third.Ask("wait 0 0"), "timeout") << "the parent still owns it";
    EXPECT_EQ(parent.Ask("release 0"), "ok");
    EXPECT_EQ(third.Ask("wait 0 0"), "object_0") << "released, not abandoned";
}

// A child that opens the name anew holds the mutex as a process of its own,
// whether or not it closed its inherited handle first; its exec gives the
// mutex up, and the parent's handle works on.
struct ReopenCase {
    const char* name;
    const char* first;  // the child's commands before it opens the name again
};

void PrintTo(const ReopenCase& row, std::ostream* out) { *out << row.name; }

class ForkedChildThatReopens : public testing::TestWithParam<ReopenCase> {};

TEST_P(ForkedChildThatReopens, HoldsWhatItOpensItselfAndGivesItUpOnExec) {
    const std::string name = Name(L"ForkExec");
    Probe parent, waiter;
    ASSERT_EQ(parent.Ask("mutex " + name + " 0"), "ok 0 created");
    ASSERT_EQ(waiter.Ask("mutex " + name + " 0"), "ok 0 existed");
    const Forked forked = ParseFork(parent.Ask(std::string("fork ") + GetParam().first + "mutex " +
                                               name + " 0; wait 1 0; " + kExecSleep));
    const pid_t child = forked.child;
    ASSERT_GE(forked.answers.size(), 2u) << forked.answers[0];
    EXPECT_EQ(forked.answers.back(), "exec");
    EXPECT_EQ(forked.answers.end()[-2], "object_0") << "the child obtains the free mutex";
    auto answer = waiter.Send(WaitFor(kInfinite));
    EXPECT_EQ(waiter.AnswerWithin(answer, 3s), "abandoned") << "the child's exec abandons it";
    if (child > 0) kill(child, SIGKILL);
    EXPECT_EQ(parent.Ask("wait 0 0"), "timeout") << "the waiter owns it now";
    EXPECT_EQ(waiter.Ask("release 0"), "ok");
    EXPECT_EQ(parent.Ask("wait 0 0"), "object_0");
    EXPECT_EQ(parent.Ask("release 0"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Children, ForkedChildThatReopens,
                         testing::Values(ReopenCase{"InheritedHandleClosed", "close 0; "},
                                         ReopenCase{"InheritedHandleKept", ""}),
                         RowName<ReopenCase>);

}  // namespace
