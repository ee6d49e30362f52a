// A process stopped while it holds a semaphore's release lock (as a release of
// several units, a recovery or an open does for microseconds) holds up only
// the releases of that semaphore: never an open, a last close or an exit of
// another process, never a wait on another semaphore, and never the order in
// which a recovery and a release that ends lock-style use take effect. The
// stopped process is a probe told to keep the lock (holdrelease).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "linux/internal/wide_text.h"
#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "sleeper.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::kInfinite;
using testing_support::kSemaphore;
using testing_support::Name;
using testing_support::OpenAndTake;
using testing_support::Probe;
using testing_support::RowName;
using testing_support::Sleeper;
using testing_support::WaitFor;
using testing_support::WaitUntilAsleep;

// Whether process `pid` has ended (a zombie counts) within `bound`.
bool EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto state = line.rfind(')');
        if (state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    } while (Clock::now() < end);
    return false;
}

// A probe that opens the semaphore `name` (one unit) and keeps its release lock.
void HoldReleaseLock(Probe& stopped, const std::string& name) {
    ASSERT_EQ(stopped.Ask("semaphore " + name + " 1 1").rfind("ok 0", 0), 0u);
    ASSERT_EQ(stopped.Ask("holdrelease 0"), "ok");
    stopped.Signal(SIGSTOP);
}

void LetGo(Probe& stopped) {
    stopped.Signal(SIGCONT);
    ASSERT_EQ(stopped.Ask("droprelease 0"), "ok");
}

struct EndOfUse {
    const char* name;
    // Whether the subject holds the semaphore's unit when it acts.
    bool holdsTheUnit;
    // The subject's act (with %s for the name) and its answer; "exiting"
    // means that the process must also end.
    const char* act;
    const char* answer;
};

void PrintTo(const EndOfUse& row, std::ostream* out) { *out << row.name; }

class StoppedInsideTheReleaseLock : public testing::TestWithParam<EndOfUse> {};

TEST_P(StoppedInsideTheReleaseLock, NeitherDelaysAnotherProcesssOpenCloseOrExit) {
    const EndOfUse& row = GetParam();
    const std::string name = Name(L"StoppedRelease");
    Probe stopped, subject, next;
    if (row.holdsTheUnit) {
        OpenAndTake(subject, kSemaphore, name);
    } else if (std::string(row.act).rfind("semaphore", 0) != 0) {
        ASSERT_EQ(subject.Ask("semaphore " + name + " 1 1").rfind("ok 0", 0), 0u);
    }
    HoldReleaseLock(stopped, name);
    char act[160];
    std::snprintf(act, sizeof act, row.act, name.c_str());
    auto answer = subject.Send(act);
    EXPECT_EQ(subject.AnswerWithin(answer, 1500ms), row.answer);
    if (std::string(row.answer) == "exiting") {
        EXPECT_TRUE(EndsWithin(subject.Pid(), 1500ms)) << "the exit waits for the stopped process";
    }
    LetGo(stopped);
    // A unit left marked by a closer that could not give it back comes back
    // once the closer's holder number has gone.
    ASSERT_EQ(next.Ask("semaphore " + name + " 1 1").rfind("ok 0", 0), 0u);
    if (row.holdsTheUnit && std::string(row.answer) != "exiting") {
        EXPECT_EQ(next.Ask("wait 0 3000"), "object_0");
    }
}

INSTANTIATE_TEST_SUITE_P(Acts, StoppedInsideTheReleaseLock,
                         testing::Values(EndOfUse{"Open", false, "semaphore %s 1 1",
                                                  "ok 0 existed"},
                                         EndOfUse{"LastClose", false, "close 0", "ok"},
                                         EndOfUse{"LastCloseHoldingTheUnit", true, "close 0", "ok"},
                                         EndOfUse{"Exit", false, "exit", "exiting"},
                                         EndOfUse{"ExitHoldingTheUnit", true, "exit", "exiting"}),
                         RowName<EndOfUse>);

// Semaphore A's release lock is held by a stopped process while a killed
// holder's units wait to be recovered in A; a thread of this process waiting
// on A must not hold up another thread's wait on semaphore B.
TEST(StoppedInsideTheReleaseLock, DoesNotDelayAWaitOnAnotherSemaphore) {
    const std::string a = Name(L"StoppedA");
    const std::string b = Name(L"StoppedB");
    Probe holderOfA, holderOfB, stopped;
    OpenAndTake(holderOfA, kSemaphore, a);
    OpenAndTake(holderOfB, kSemaphore, b);
    const std::wstring wideA = linux_layer::WideFromUtf8(a);
    const std::wstring wideB = linux_layer::WideFromUtf8(b);
    HANDLE semaphoreA = CreateSemaphoreW(nullptr, 1, 1, wideA.c_str());
    HANDLE semaphoreB = CreateSemaphoreW(nullptr, 1, 1, wideB.c_str());
    ASSERT_NE(semaphoreA, nullptr);
    ASSERT_NE(semaphoreB, nullptr);
    HoldReleaseLock(stopped, a);
    Sleeper obtainedA(semaphoreA, 20000);
    holderOfA.Kill();
    // The recovery of A now needs the lock that the stopped process holds.
    std::this_thread::sleep_for(100ms);
    Sleeper obtainedB(semaphoreB, 20000);
    const auto released = Clock::now();
    ASSERT_EQ(holderOfB.Ask("post 0 1"), "ok");
    const bool answered = obtainedB.ResultWithin(5s).has_value();
    LetGo(stopped);
    EXPECT_TRUE(answered) << "the wait on B waits for the process stopped in A";
    // Past the waits' own limit of 20 s, each has its result.
    EXPECT_EQ(obtainedB.ResultWithin(25s), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_LT(obtainedB.EndedAt() - released, 1s)
        << "the wait on B waited for the process stopped in A";
    EXPECT_EQ(obtainedA.ResultWithin(25s), static_cast<DWORD>(WAIT_OBJECT_0))
        << "A's killed holder's unit";
    ReleaseSemaphore(semaphoreA, 1, nullptr);
    ReleaseSemaphore(semaphoreB, 1, nullptr);
    CloseHandle(semaphoreA);
    CloseHandle(semaphoreB);
}

// A killed holder's unit waits for the stopped process to let go of the
// release lock before it can come back; meanwhile a live release reaches a
// sleeper as it would without the stopped process, never after a recovery's
// wait for the lock (which lasts up to its bound, 10 ms, each time).
TEST(StoppedInsideTheReleaseLock, DoesNotDelayALiveReleasesSleeper) {
    const std::string name = Name(L"StoppedLive");
    const std::string open = "semaphore " + name + " 2 2";
    Probe killed, live, stopped;
    ASSERT_EQ(killed.Ask(open).rfind("ok 0", 0), 0u);
    ASSERT_EQ(killed.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(live.Ask(open), "ok 0 existed");
    ASSERT_EQ(live.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(stopped.Ask(open), "ok 0 existed");
    ASSERT_EQ(stopped.Ask("holdrelease 0"), "ok");
    stopped.Signal(SIGSTOP);
    killed.Kill();
    const std::wstring wide = linux_layer::WideFromUtf8(name);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 2, 2, wide.c_str());
    ASSERT_NE(semaphore, nullptr);
    std::vector<Clock::duration> delays;
    for (int round = 0; round < 7; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sleeper obtained(semaphore, 10000);
        const auto released = Clock::now();
        ASSERT_EQ(live.Ask("post 0 1"), "ok");
        // Past the wait's own limit of 10 s, it has its result.
        ASSERT_EQ(obtained.ResultWithin(15s), static_cast<DWORD>(WAIT_OBJECT_0));
        delays.push_back(obtained.EndedAt() - released);
        ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
        ASSERT_EQ(live.Ask("wait 0 0"), "object_0");
    }
    LetGo(stopped);
    CloseHandle(semaphore);
    std::sort(delays.begin(), delays.end());
    const auto median = delays[delays.size() / 2];
    EXPECT_LT(median, 4ms) << "a median of "
                           << std::chrono::duration<double, std::milli>(median).count()
                           << " ms from a live release to its sleeper's return";
}

// Maximum 3, two units free: the holder takes both and is killed while a
// release of a unit the releaser did not take waits for the release lock,
// which ends lock-style use. Recovery first gives 3 units, release first 1;
// the waiter then takes one. Anything else mixes the two orders.
TEST(StoppedInsideTheReleaseLock, ARecoveryAndTheReleaseThatEndsLockStyleUseTakeTurns) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = Name(L"LockStyleEnd");
        const std::string open = "semaphore " + name + " 2 3";
        Probe holder, releaser, waiter, stopped, counter;
        ASSERT_EQ(holder.Ask(open).rfind("ok 0", 0), 0u);
        ASSERT_EQ(holder.Ask("wait 0 0"), "object_0");
        ASSERT_EQ(holder.Ask("wait 0 0"), "object_0");
        ASSERT_EQ(releaser.Ask(open), "ok 0 existed");
        ASSERT_EQ(waiter.Ask(open), "ok 0 existed");
        ASSERT_EQ(stopped.Ask(open), "ok 0 existed");
        ASSERT_EQ(stopped.Ask("holdrelease 0"), "ok");
        stopped.Signal(SIGSTOP);
        auto waited = waiter.Send(WaitFor(kInfinite));
        ASSERT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
        auto released = releaser.Send("post 0 1");
        ASSERT_GE(WaitUntilAsleep(releaser.Pid(), releaser.Pid()), 0);
        holder.Kill();
        std::this_thread::sleep_for(50ms);
        LetGo(stopped);
        EXPECT_EQ(releaser.AnswerWithin(released, 5s), "ok");
        EXPECT_EQ(waiter.AnswerWithin(waited, 5s), "object_0");
        ASSERT_EQ(counter.Ask(open), "ok 0 existed");
        int free = 0;
        while (free < 3 && counter.Ask("wait 0 0") == "object_0") ++free;
        EXPECT_TRUE(free == 0 || free == 2) << free << " units free";
    }
}

}  // namespace
