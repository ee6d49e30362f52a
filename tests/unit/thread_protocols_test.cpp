// Hand-offs between the threads of one process at the worst moments: a mutex
// whose owning thread ends while another thread arrives to wait for it, and an
// event set and reset at once while a thread sleeps on it, and the last handle
// of an object closed while a thread waits on it. A waiter that is
// never released fails its round after a generous bound instead of hanging.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "linux/internal/futex.h"
#include "platform.h"
#include "set_then_reset.h"
#include "sleeper.h"
#include "thread_state.h"
#include "unique_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::UniqueName;
using testing_support::WaitUntilAsleep;

constexpr auto kReleaseBound = 5s;

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until `done` is set, for at most `bound`.
bool Within(const std::atomic<bool>& done, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!done.load()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

// ---- A thread that ends owning a mutex ----

enum class Starter { kBeginThread, kStdThread };

struct AbandonCase {
    const char* name;
    Starter starter;
    // The waiter is asleep in the kernel before the owner ends, or it is just
    // arriving as the owner ends.
    bool asleep;
    bool named;
    std::chrono::milliseconds duration;
};

void PrintTo(const AbandonCase& row, std::ostream* out) { *out << row.name; }

// One owner, one waiter. Left allocated when a waiter is never released,
// since that waiter still sleeps on the mutex.
struct AbandonRound {
    HANDLE mutex = nullptr;
    bool asleep = false;
    unsigned jitter = 0;
    // 1: the owner owns it; 2: the waiter is arriving; 3: the owner may end.
    std::atomic<int> stage{0};
    std::atomic<pid_t> waiter{0};
    std::atomic<DWORD> ownerResult{WAIT_FAILED};
    std::atomic<DWORD> waiterResult{WAIT_FAILED};
    std::atomic<bool> done{false};
};

void Yield() { sched_yield(); }

void OwnAndEnd(void* raw) {
    auto& round = *static_cast<AbandonRound*>(raw);
    round.ownerResult = WaitForSingleObject(round.mutex, 0);
    round.stage = 1;
    const int until = round.asleep ? 3 : 2;
    while (round.stage.load() < until) Yield();
    for (unsigned i = 0; i < round.jitter; ++i) linux_layer::CpuRelax();
}  // ends owning the mutex

void AwaitMutex(AbandonRound& round) {
    while (round.stage.load() < 1) Yield();
    round.waiter = ThisThread();
    if (!round.asleep) round.stage = 2;
    round.waiterResult = WaitForSingleObject(round.mutex, INFINITE);
    ReleaseMutex(round.mutex);
    round.done = true;
}

class ThreadAbandonment : public testing::TestWithParam<AbandonCase> {};

TEST_P(ThreadAbandonment, TheWaiterObtainsTheMutexAbandonedEveryRound) {
    const AbandonCase& row = GetParam();
    std::mt19937 random(12345);
    std::uniform_int_distribution<unsigned> jitter(0, 2000);
    const std::wstring name = row.named ? UniqueName(L"ThreadAbandon") : L"";
    const auto end = Clock::now() + row.duration;
    int rounds = 0;
    while (Clock::now() < end) {
        auto* round = new AbandonRound();
        round->mutex = CreateMutexW(nullptr, FALSE, row.named ? name.c_str() : nullptr);
        ASSERT_NE(round->mutex, nullptr);
        round->asleep = row.asleep;
        round->jitter = jitter(random);
        std::thread waiter(AwaitMutex, std::ref(*round));
        HANDLE owner = nullptr;
        std::thread plainOwner;
        if (row.starter == Starter::kBeginThread) {
            owner = reinterpret_cast<HANDLE>(_beginthread(OwnAndEnd, 0, round));
        } else {
            plainOwner = std::thread(OwnAndEnd, round);
        }
        if (row.asleep) {
            while (round->waiter.load() == 0) Yield();
            EXPECT_GE(WaitUntilAsleep(getpid(), round->waiter.load()), 0) << "round " << rounds;
            round->stage = 3;
        }
        const bool released = Within(round->done, kReleaseBound);
        if (owner != nullptr) {
            EXPECT_EQ(WaitForSingleObject(owner, 30000), WAIT_OBJECT_0);
            CloseHandle(owner);
        } else {
            plainOwner.join();
        }
        if (!released) {
            waiter.detach();
            ADD_FAILURE() << "round " << rounds << ": a waiter with INFINITE was not released "
                          << "within 5 s of the owning thread's end";
            return;
        }
        waiter.join();
        EXPECT_EQ(round->ownerResult.load(), WAIT_OBJECT_0);
        ASSERT_EQ(round->waiterResult.load(), WAIT_ABANDONED) << "round " << rounds;
        CloseHandle(round->mutex);
        delete round;
        ++rounds;
    }
    RecordProperty("rounds", rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, ThreadAbandonment,
    testing::Values(
        AbandonCase{"BeginThreadWaiterAsleep", Starter::kBeginThread, true, false, 1s},
        AbandonCase{"BeginThreadWaiterArriving", Starter::kBeginThread, false, false, 3s},
        AbandonCase{"BeginThreadNamedWaiterArriving", Starter::kBeginThread, false, true, 3s},
        AbandonCase{"StdThreadWaiterAsleep", Starter::kStdThread, true, false, 1s},
        AbandonCase{"StdThreadWaiterArriving", Starter::kStdThread, false, false, 2s}),
    [](const testing::TestParamInfo<AbandonCase>& row) { return std::string(row.param.name); });

// ---- A manual-reset event set and reset at once ----
// (The auto-reset event's hand-offs are rows of auto_reset_test.cpp.)

struct EventCase {
    const char* name;
    bool named;
};

void PrintTo(const EventCase& row, std::ostream* out) { *out << row.name; }

class SetThenReset : public testing::TestWithParam<EventCase> {
  protected:
    HANDLE Make() {
        const std::wstring name = UniqueName(L"SetReset");
        HANDLE event =
            CreateEventW(nullptr, TRUE, FALSE, GetParam().named ? name.c_str() : nullptr);
        EXPECT_NE(event, nullptr);
        return event;
    }
};

TEST_P(SetThenReset, ReleasesAThreadAlreadyAsleepOnTheEvent) {
    HANDLE event = Make();
    testing_support::SetResetAtOnceReleasesTheSleepers(event, 1, 10);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SetThenReset,
                         testing::Values(EventCase{"ManualReset", false},
                                         EventCase{"ManualResetNamed", true}),
                         [](const testing::TestParamInfo<EventCase>& row) {
                             return std::string(row.param.name);
                         });

// ---- The last handle closed while another thread waits on it ----

// The object is kept while the wait holds it: the sleeper goes on waiting on
// that object until its limit, even when a new object takes the slot the
// closed handle had, and the process does not crash.
struct ClosedUnderWaitCase {
    const char* name;
    HANDLE (*make)(LPCWSTR name);  // never signalled while the sleeper waits
    bool named;
};

void PrintTo(const ClosedUnderWaitCase& row, std::ostream* out) { *out << row.name; }

HANDLE UnsetEvent(LPCWSTR name) { return CreateEventW(nullptr, FALSE, FALSE, name); }
HANDLE EmptySemaphore(LPCWSTR name) { return CreateSemaphoreW(nullptr, 0, 1, name); }
HANDLE OwnedMutex(LPCWSTR name) { return CreateMutexW(nullptr, TRUE, name); }

class ClosedUnderWait : public testing::TestWithParam<ClosedUnderWaitCase> {};

TEST_P(ClosedUnderWait, TheSleeperWaitsOnItsOwnObjectUntilItsLimit) {
    const std::wstring name = UniqueName(L"ClosedUnderWait");
    HANDLE object = GetParam().make(GetParam().named ? name.c_str() : nullptr);
    ASSERT_NE(object, nullptr);
    // In the kernel: on the futex, or (a mutex under ThreadSanitizer) in a pause.
    testing_support::Sleeper sleeper(object, 600);
    // Closed by a thread that does not own the mutex rows' mutex (the owner's
    // close would abandon it to the sleeper).
    std::thread([object] { EXPECT_TRUE(CloseHandle(object)); }).join();
    // Free, and likely in the closed handle's slot and the closed object's memory.
    HANDLE reusing = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_EQ(sleeper.Finish(), WAIT_TIMEOUT) << "the wait ended on another object";
    CloseHandle(reusing);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedUnderWait,
                         testing::Values(ClosedUnderWaitCase{"Event", UnsetEvent, false},
                                         ClosedUnderWaitCase{"EventNamed", UnsetEvent, true},
                                         ClosedUnderWaitCase{"Semaphore", EmptySemaphore, false},
                                         ClosedUnderWaitCase{"SemaphoreNamed", EmptySemaphore,
                                                             true},
                                         ClosedUnderWaitCase{"Mutex", OwnedMutex, false},
                                         ClosedUnderWaitCase{"MutexNamed", OwnedMutex, true}),
                         [](const testing::TestParamInfo<ClosedUnderWaitCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
