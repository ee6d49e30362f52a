#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "contention.h"
#include "platform.h"
#include "release_with_a_sleeper.h"
#include "test_threads.h"
#include "unique_name.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;
using testing_support::UniqueName;

class Semaphores : public testing_support::NamedOrUnnamed {
  protected:
    // The caller closes the handle. A failed creation is recorded but does not stop the test,
    // since gtest's ASSERT macros cannot be used in a function that returns a value.
    HANDLE Make(LONG initial, LONG maximum) {
        HANDLE semaphore =
            CreateSemaphoreW(nullptr, initial, maximum, AsArgument(NameFor(L"SemaphoreTest")));
        EXPECT_NE(semaphore, nullptr);
        return semaphore;
    }
};

TEST_P(Semaphores, EachWaitTakesOneUnitAndEachReleaseGivesOneBack) {
    // The count goes 2, 1, 0, then the releases report the count before them: 0 on the way to 1,
    // and 1 on the way to 3. The refused release must leave 3, which the loop of three waits
    // confirms.
    HANDLE semaphore = Make(2, 3);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr)) << "never above the maximum";
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(semaphore);
}

// Shared by the test and its threads; the counter is atomic because several takers may add to it
// at once.
struct Takers {
    HANDLE semaphore;
    std::atomic<int> taken{0};
};

void TakeOne(void* argument) {
    auto& takers = *static_cast<Takers*>(argument);
    if (WaitForSingleObject(takers.semaphore, INFINITE) == WAIT_OBJECT_0) takers.taken.fetch_add(1);
}

TEST_P(Semaphores, AReleaseWakesBlockedWaitersOneUnitEach) {
    Takers takers{Make(0, 3)};
    HANDLE waiters[3];
    for (HANDLE& waiter : waiters) waiter = StartThread(TakeOne, &takers);
    // A timeout on the thread handle means the thread is still running, so it has not got past its
    // wait. Only the first waiter is checked; one that starts late still finds its unit after the
    // release.
    EXPECT_EQ(WaitForSingleObject(waiters[0], 50), WAIT_TIMEOUT);
    ReleaseSemaphore(takers.semaphore, 3, nullptr);
    for (HANDLE waiter : waiters) EXPECT_EQ(FinishThread(waiter), WAIT_OBJECT_0);
    EXPECT_EQ(takers.taken.load(), 3);
    EXPECT_EQ(WaitForSingleObject(takers.semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(takers.semaphore);
}

// A release of the one unit with a thread asleep on the semaphore, then the
// releaser's own wait of 0 ms; one unit is then left, not two.
BOOL ReleaseOne(HANDLE semaphore) { return ReleaseSemaphore(semaphore, 1, nullptr); }

TEST_P(Semaphores, AReleaseWithASleeperGoesToTheSleeperOrTheReleaserOnce) {
    HANDLE semaphore = Make(0, 1);
    testing_support::AReleaseWithASleeperGoesToOneOfTheTwo(semaphore, ReleaseOne);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << "the unit was kept";
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "one release gave two units";
    CloseHandle(semaphore);
}

// Threads that take a unit and give it back: never more of them inside at
// once than the maximum, for a semaphore used as a lock and as a limit of
// three.
TEST_P(Semaphores, NeverAdmitsMoreThanItsMaximumUnderContention) {
    for (const LONG maximum : {1, 3}) {
        SCOPED_TRACE("maximum " + std::to_string(maximum));
        HANDLE semaphore = Make(maximum, maximum);
        const auto crowd = testing_support::Contend(
            6, 3000, maximum == 1, [semaphore] { WaitForSingleObject(semaphore, INFINITE); },
            [semaphore] { ReleaseSemaphore(semaphore, 1, nullptr); });
        EXPECT_LE(crowd.mostInside, maximum);
        EXPECT_GE(crowd.mostInside, 1);
        for (LONG i = 0; i < maximum; ++i) {
            EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << "unit " << i;
        }
        EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "one too many";
        CloseHandle(semaphore);
    }
}

// Threads that each hold one unit give them back at the same instant, some
// asking for the count before their release and some not. The counts told
// must be those of one order of the releases: all different, each below the
// number of releases (the count starts at 0). Rounds, since a clash needs
// the releases to overlap; this checks no duration.
struct ConcurrentReleases {
    int asking;  // releases that ask for the count before them
    int silent;  // releases that do not
};

class ReleasesAtOnce {
  public:
    ReleasesAtOnce(HANDLE semaphore, ConcurrentReleases shape)
        : semaphore_(semaphore), shape_(shape), told_(static_cast<std::size_t>(shape.asking)) {
        for (int i = 0; i < Releases(); ++i) threads_.emplace_back([this, i] { Release(i); });
    }
    ~ReleasesAtOnce() {
        round_.store(-1);
        round_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    // One round: every thread releases once; the counts the asking ones were told.
    std::vector<LONG> Round(int round) {
        ready_.store(0);
        released_.store(0);
        round_.store(round);
        round_.notify_all();
        for (int released = 0; released < Releases(); released = released_.load()) {
            released_.wait(released);
        }
        return told_;
    }

    bool AllSucceeded() const { return ok_.load(); }

  private:
    int Releases() const { return shape_.asking + shape_.silent; }

    void Release(int i) {
        for (int done = 0;;) {
            round_.wait(done);
            const int round = round_.load();
            if (round < 0) return;
            // Lined up: each waits until all are here, then releases at once.
            ready_.fetch_add(1);
            for (int spins = 0; ready_.load() < Releases(); ++spins) {
                if (spins > 1000) std::this_thread::yield();
            }
            const bool asks = i < shape_.asking;
            LONG previous = -1;
            if (!ReleaseSemaphore(semaphore_, 1, asks ? &previous : nullptr)) ok_.store(false);
            if (asks) told_[static_cast<std::size_t>(i)] = previous;
            done = round;
            released_.fetch_add(1);
            released_.notify_one();
        }
    }

    HANDLE semaphore_;
    ConcurrentReleases shape_;
    std::vector<LONG> told_;
    std::atomic<int> round_{0};
    std::atomic<int> ready_{0};
    std::atomic<int> released_{0};
    std::atomic<bool> ok_{true};
    std::vector<std::thread> threads_;
};

TEST_P(Semaphores, ConcurrentReleasesAreToldTheCountsOfOneOrder) {
    for (const ConcurrentReleases shape :
         {ConcurrentReleases{2, 0}, ConcurrentReleases{3, 0}, ConcurrentReleases{2, 1}}) {
        const int releases = shape.asking + shape.silent;
        SCOPED_TRACE(std::to_string(shape.asking) + " asking, " + std::to_string(shape.silent) +
                     " not");
        HANDLE semaphore = Make(releases, releases);
        int clashes = 0;
        {
            ReleasesAtOnce at(semaphore, shape);
            // 2000 rounds, or fewer (200 at least) where a busy machine keeps
            // the threads from running together and rounds last long.
            const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (int round = 1;
                 round <= 2000 && (round <= 200 || std::chrono::steady_clock::now() < enough);
                 ++round) {
                // Each thread's unit, taken by this process for it.
                for (int i = 0; i < releases; ++i) {
                    ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
                }
                std::vector<LONG> told = at.Round(round);
                std::sort(told.begin(), told.end());
                const bool oneOrder = std::adjacent_find(told.begin(), told.end()) == told.end() &&
                                      told.front() >= 0 && told.back() < releases;
                if (!oneOrder && clashes++ == 0) {
                    ADD_FAILURE() << "round " << round << ": told " << testing::PrintToString(told);
                }
            }
            EXPECT_TRUE(at.AllSucceeded());
        }
        EXPECT_EQ(clashes, 0) << "rounds whose counts no order of the releases gives";
        CloseHandle(semaphore);
    }
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Semaphores, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

TEST(SemaphoreCreation, RefusesCountsOutsideTheirRange) {
    struct Case {
        LONG initial;
        LONG maximum;
    };
    // In turn: a negative initial count, an initial count above the maximum, a maximum of zero,
    // and a maximum one past the limit.
    for (const Case c :
         {Case{-1, 3}, Case{4, 3}, Case{0, 0}, Case{1, kSemaphoreMaximumLimit + 1}}) {
        EXPECT_EQ(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr), nullptr)
            << c.initial << " of " << c.maximum;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(semaphore);
}

TEST(SemaphoreCreation, OpeningAnExistingNameKeepsItsCount) {
    const std::wstring name = UniqueName(L"SemaphoreTest");
    HANDLE first = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    HANDLE second = CreateSemaphoreW(nullptr, 5, 5, name.c_str());
    // Read directly after the creation, before another call can replace the error; the handle is
    // valid although the name existed.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The unit taken through the first handle is missing here too, so the requested 5 of 5 was
    // ignored.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(second, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(second, 1, nullptr)) << "the maximum is the creator's";
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace
