// A mutex's releases go to a waiter that has waited long, even while its
// holder comes straight back for it; and a waiter that ends, stops or gives
// up while it is owed the mutex leaves nobody held off for long. The times
// checked are the behaviour itself, with bounds far above what the hand-off
// takes (about a millisecond) and far below what a barging mutex leaves a
// waiter out for (as long as its holder loops).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "linux/internal/semaphore_state.h"
#include "linux/internal/semaphore_testing.h"
#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "thread_state.h"
#include "unique_name.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::kInfinite;
using testing_support::Probe;
using testing_support::RowName;
using testing_support::WaitFor;
using testing_support::WaitUntilAsleep;

// How long the holder loops at most, how often a waiter comes, and how long
// the longest of its waits may be.
constexpr auto kLoopLimit = 20s;
constexpr int kWaits = 300;
constexpr auto kWaitBound = 200ms;
constexpr auto kHold = 200us;

// A named object's name as the layer takes it and as a probe does, or none.
struct ObjectName {
    std::wstring wide;
    std::string narrow;
};

ObjectName NameFor(const wchar_t* stem) {
    const std::wstring wide = testing_support::UniqueName(stem);
    return {wide, testing_support::Narrow(wide)};
}

HANDLE MakeMutex(const ObjectName& name) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.wide.empty() ? nullptr : name.wide.c_str());
    EXPECT_NE(mutex, nullptr);
    return mutex;
}

// The lock under test: a mutex, or a semaphore of `units` units.
struct Lock {
    HANDLE handle;
    LONG units;  // 0 for a mutex

    bool Take() const { return WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0; }
    void Give() const {
        if (units == 0) {
            ReleaseMutex(handle);
        } else {
            ReleaseSemaphore(handle, 1, nullptr);
        }
    }
    // The probe commands that open it and give it back.
    std::string Open(const ObjectName& name) const {
        return units == 0 ? "mutex " + name.narrow + " 0"
                          : "semaphore " + name.narrow + " " + std::to_string(units) + " " +
                                std::to_string(units);
    }
    const char* GiveBack() const { return units == 0 ? "release 0" : "post 0 1"; }
};

Lock MakeLock(const ObjectName& name, LONG units) {
    if (units == 0) return {MakeMutex(name), 0};
    HANDLE semaphore =
        CreateSemaphoreW(nullptr, units, units, name.wide.empty() ? nullptr : name.wide.c_str());
    EXPECT_NE(semaphore, nullptr);
    return {semaphore, units};
}

void HoldBusy(std::chrono::microseconds hold) {
    const auto end = Clock::now() + hold;
    while (Clock::now() < end) {
    }
}

// Keeps this thread on one processor, the first it may run on.
void KeepToOneProcessor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
}

// A thread that takes the lock, holds it busy a while and gives it back,
// again at once, until told to stop or kLoopLimit has passed.
class LoopingHolder {
  public:
    LoopingHolder(const Lock& lock, bool oneProcessor)
        : thread_([this, lock, oneProcessor] {
              if (oneProcessor) KeepToOneProcessor();
              const auto end = Clock::now() + kLoopLimit;
              while (!stop_.load() && Clock::now() < end) {
                  if (!lock.Take()) break;
                  HoldBusy(kHold);
                  lock.Give();
                  loops_.fetch_add(1);
              }
          }) {
        while (loops_.load() < 10) std::this_thread::yield();
    }
    ~LoopingHolder() {
        stop_.store(true);
        thread_.join();
    }
    LoopingHolder(const LoopingHolder&) = delete;
    LoopingHolder& operator=(const LoopingHolder&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> loops_{0};
    std::thread thread_;
};

struct LoopingCase {
    const char* name;
    bool named;
    bool oneProcessor;
    bool waiterInAnotherProcess;
    // 0 for a mutex, else a semaphore of that many units, each with a
    // holder looping on it.
    LONG units = 0;
    // The holder loops in another process instead (one unit, or the mutex).
    bool holderInAnotherProcess = false;
};

void PrintTo(const LoopingCase& row, std::ostream* out) { *out << row.name; }

class BehindALoopingHolder : public testing::TestWithParam<LoopingCase> {};

// A barging lock lets a waiter in only when it happens to run in the instant
// between a release and the holder's next wait: now and then soon, now and
// then after hundreds of milliseconds. So the waiter comes many times, and
// its longest wait counts.
TEST_P(BehindALoopingHolder, EveryWaitEndsSoon) {
    const LoopingCase& row = GetParam();
    const ObjectName name = row.named ? NameFor(L"HandOff") : ObjectName{};
    const Lock lock = MakeLock(name, row.units);
    Probe other;
    if (row.waiterInAnotherProcess || row.holderInAnotherProcess) {
        ASSERT_EQ(other.Ask(lock.Open(name)).rfind("ok", 0), 0u);
    }
    if (row.holderInAnotherProcess) {
        ASSERT_EQ(other.Ask("loop 0"), "ok");
    }
    std::chrono::nanoseconds longest{};
    {
        std::vector<std::unique_ptr<LoopingHolder>> holders;
        for (LONG holder = 0; holder < std::max<LONG>(row.units, 1) && !row.holderInAnotherProcess;
             ++holder) {
            holders.push_back(std::make_unique<LoopingHolder>(lock, row.oneProcessor));
        }
        const auto oneWait = [&] {
            const auto start = Clock::now();
            if (row.waiterInAnotherProcess) {
                auto answer = other.Send(WaitFor(kInfinite));
                EXPECT_EQ(other.AnswerWithin(answer, kLoopLimit + 5s), "object_0");
                longest = std::max<std::chrono::nanoseconds>(longest, Clock::now() - start);
                EXPECT_EQ(other.Ask(lock.GiveBack()), "ok");
            } else {
                EXPECT_TRUE(lock.Take());
                longest = std::max<std::chrono::nanoseconds>(longest, Clock::now() - start);
                lock.Give();
            }
        };
        std::thread waiter([&] {
            if (row.oneProcessor) KeepToOneProcessor();
            for (int wait = 0; wait < kWaits; ++wait) {
                oneWait();
                std::this_thread::sleep_for(1ms);  // the holders have it again
            }
        });
        waiter.join();
    }
    if (row.holderInAnotherProcess) {
        EXPECT_EQ(other.Ask("loopend").rfind("ok", 0), 0u);
    }
    EXPECT_LT(longest, kWaitBound)
        << "the longest wait took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    CloseHandle(lock.handle);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, BehindALoopingHolder,
    testing::Values(LoopingCase{"Unnamed", false, false, false},
                    LoopingCase{"Named", true, false, false},
                    LoopingCase{"OnOneProcessor", true, true, false},
                    LoopingCase{"WaiterInAnotherProcess", true, false, true},
                    LoopingCase{"SemaphoreOfOneUnit", true, false, false, 1},
                    LoopingCase{"SemaphoreOfOneUnitWaiterInAnotherProcess", true, false, true, 1},
                    LoopingCase{"SemaphoreOfThreeUnits", true, false, false, 3},
                    LoopingCase{"HolderInAnotherProcess", true, false, false, 0, true},
                    LoopingCase{"SemaphoreOfOneUnitHolderInAnotherProcess", true, false, false, 1,
                                true}),
    RowName<LoopingCase>);

// How soon a lock that nobody holds any longer is free to a wait of 0 ms.
struct FreeAgain {
    bool atFirstTry = false;
    std::chrono::nanoseconds after{};
};

// A mutex, or a semaphore of one unit.
class OwedWaiter : public testing::TestWithParam<LONG> {
  protected:
    // A probe waits on the named lock that this thread holds, long enough to
    // be owed it; then `vanish` makes it stop waiting in some way, and this
    // thread gives the lock back and tries it with waits of 0 ms.
    FreeAgain FreeAgainAfter(Probe& probe, const std::function<void()>& vanish) {
        const ObjectName name = NameFor(L"HandOffOwed");
        const Lock lock = MakeLock(name, GetParam());
        EXPECT_EQ(WaitForSingleObject(lock.handle, 0), WAIT_OBJECT_0);
        EXPECT_EQ(probe.Ask(lock.Open(name)).rfind("ok", 0), 0u);
        vanish();
        lock.Give();
        const auto given = Clock::now();
        FreeAgain free{true, kWaitBound};
        while (Clock::now() - given < kWaitBound) {
            if (WaitForSingleObject(lock.handle, 0) == WAIT_OBJECT_0) {
                free.after = Clock::now() - given;
                lock.Give();
                break;
            }
            free.atFirstTry = false;
            std::this_thread::sleep_for(1ms);
        }
        CloseHandle(lock.handle);
        return free;
    }
    const char* GiveBack() const { return Lock{nullptr, GetParam()}.GiveBack(); }
};

// The waiter's sleep, long past the time it is owed the lock.
void SleepUntilOwed(Probe& probe) {
    EXPECT_GE(WaitUntilAsleep(probe.Pid(), probe.Pid()), 0);
    std::this_thread::sleep_for(20ms);
}

TEST_P(OwedWaiter, KilledLeavesTheLockFreeToTake) {
    Probe probe;
    const FreeAgain free = FreeAgainAfter(probe, [&] {
        auto answer = probe.Send(WaitFor(kInfinite));
        SleepUntilOwed(probe);
        probe.Signal(SIGKILL);
        answer.wait();
    });
    EXPECT_LT(free.after, kWaitBound) << "a 0 ms wait never obtained the free lock";
}

TEST_P(OwedWaiter, StoppedLeavesTheLockFreeToTakeAndObtainsItOnceGoingOn) {
    Probe probe;
    std::future<std::string> answer;
    const FreeAgain free = FreeAgainAfter(probe, [&] {
        answer = probe.Send(WaitFor(kInfinite));
        SleepUntilOwed(probe);
        probe.Signal(SIGSTOP);
        EXPECT_TRUE(testing_support::WaitUntilStopped(probe.Pid(), probe.Pid()));
    });
    EXPECT_LT(free.after, kWaitBound) << "a 0 ms wait never obtained the free lock";
    probe.Signal(SIGCONT);
    EXPECT_EQ(probe.AnswerWithin(answer, 10s), "object_0");
    EXPECT_EQ(probe.Ask(GiveBack()), "ok");
}

// A waiter whose own limit comes takes itself off at once: the lock is free
// to the first try after it is given back.
TEST_P(OwedWaiter, TimedOutLeavesNothingOwed) {
    Probe probe;
    const FreeAgain free =
        FreeAgainAfter(probe, [&] { EXPECT_EQ(probe.Ask(WaitFor("30")), "timeout"); });
    EXPECT_TRUE(free.atFirstTry);
}

INSTANTIATE_TEST_SUITE_P(Locks, OwedWaiter, testing::Values(0, 1),
                         [](const testing::TestParamInfo<LONG>& row) {
                             return std::string(row.param == 0 ? "Mutex" : "SemaphoreOfOneUnit");
                         });

}  // namespace

// A unit that a waiter took as the hand-off began, while a release that asks
// for the count holds every unit others have (it does so once others keep
// changing the words under it), cannot be given back at once: the waiter must
// keep it rather than go on waiting beside it, which would leave it taken
// for good. Waiters that barge and starve keep the hand-off coming and going
// while two threads release asking for the count; at the end every unit is
// free again.
TEST(SemaphoreHandOff, NoUnitIsLostBesideReleasesThatAskForTheCount) {
    constexpr LONG kUnits = 3;
    HANDLE semaphore = CreateSemaphoreW(nullptr, kUnits, kUnits, nullptr);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    const auto loop = [&](bool asks, std::chrono::microseconds hold) {
        while (!stop.load()) {
            if (WaitForSingleObject(semaphore, INFINITE) != WAIT_OBJECT_0) failed.store(true);
            HoldBusy(hold);
            LONG previous = -1;
            if (!ReleaseSemaphore(semaphore, 1, asks ? &previous : nullptr)) failed.store(true);
        }
    };
    {
        std::vector<std::jthread> threads;
        for (int barger = 0; barger < 6; ++barger) threads.emplace_back(loop, false, 20us);
        for (int asker = 0; asker < 2; ++asker) threads.emplace_back(loop, true, 0us);
        std::this_thread::sleep_for(5s);
        stop.store(true);
    }
    EXPECT_FALSE(failed.load());
    LONG free = 0;
    while (free <= kUnits && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++free;
    EXPECT_EQ(free, kUnits) << "units left taken by nobody";
    CloseHandle(semaphore);
}

namespace {

// One try of the case below, on a semaphore of three units: this process
// holds token 0, a holder probe tokens 1 and 2, a sleeper probe sleeps long
// enough to be owed a unit and is stopped, and the holder gives back token 1,
// which marks the hand-off. False when the hand-off no longer stood at this
// process's wait of 0 ms (the stopped sleeper forgotten first), which then
// kept token 1.
bool ZeroWaitBesideTheHandOff(int attempt) {
    const ObjectName name = NameFor((L"HandOffGiveBack" + std::to_wstring(attempt)).c_str());
    const std::string open = "semaphore " + name.narrow + " 3 3";
    HANDLE semaphore = CreateSemaphoreW(nullptr, 3, 3, name.wide.c_str());
    EXPECT_NE(semaphore, nullptr);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    Probe holder;
    Probe sleeper;
    EXPECT_EQ(holder.Ask(open).rfind("ok", 0), 0u);
    EXPECT_EQ(holder.Ask(WaitFor("0")), "object_0");
    EXPECT_EQ(holder.Ask(WaitFor("0")), "object_0");
    EXPECT_EQ(sleeper.Ask(open).rfind("ok", 0), 0u);
    auto slept = sleeper.Send(WaitFor(kInfinite));
    SleepUntilOwed(sleeper);
    sleeper.Signal(SIGSTOP);
    EXPECT_TRUE(testing_support::WaitUntilStopped(sleeper.Pid(), sleeper.Pid()));
    EXPECT_EQ(holder.Ask("post 0 1"), "ok");
    using linux_layer::testing::TokenWords;
    const std::vector<std::uint32_t> before = TokenWords(semaphore);
    DWORD waited;
    long allocations;
    {
        const testing_support::AllocationCount count;
        waited = WaitForSingleObject(semaphore, 0);
        allocations = count.Made();
    }
    const std::vector<std::uint32_t> after = TokenWords(semaphore);
    sleeper.Signal(SIGKILL);
    slept.wait();
    if (waited == WAIT_OBJECT_0) {
        CloseHandle(semaphore);
        return false;
    }
    EXPECT_EQ(waited, WAIT_TIMEOUT);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(before.size(), 3u);
    if (after.size() == 3 && before.size() == 3) {
        EXPECT_EQ(after[0], before[0]) << "the unit this process held was given back instead";
        EXPECT_EQ(linux_layer::Plain(after[1]), linux_layer::kFree)
            << "the unit the wait took is still taken";
    }
    EXPECT_EQ(allocations, 0) << "the wait went on to look for gone holders";
    EXPECT_EQ(ReleaseSemaphore(semaphore, 1, nullptr), TRUE);
    CloseHandle(semaphore);
    return true;
}

}  // namespace

// A wait of 0 ms whose try takes a unit while the units go to a sleeper gives
// back exactly that unit, from the word its take wrote, and times out at
// once. Another unit of the same process stays as it was: its last close may
// be giving that one back, and freeing it in place of the one taken would
// leave the taken one held by nobody. Timing out at once, the wait looks for
// no gone holder, which allocates and takes process-wide locks.
TEST(SemaphoreHandOff, ZeroWaitGivesBackTheUnitItTookAndTimesOut) {
    bool stood = false;
    for (int attempt = 0; attempt < 10 && !stood; ++attempt) {
        stood = ZeroWaitBesideTheHandOff(attempt);
    }
    EXPECT_TRUE(stood) << "the hand-off never stood at the wait";
}
