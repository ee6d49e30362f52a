/*
 * Exercises semaphore counting through the Win32 calls, within one process. The parameterised
 * tests run once for each value of a bool that selects a named or an unnamed semaphore, and share
 * one creation helper. Single-threaded tests follow the count step by step, while the threaded
 * ones hand worker threads a struct on the test's stack, so each finishes its threads before that
 * struct goes away. Waits of 0 probe the count, and a successful probe also takes a unit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform.h"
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

// A release with a thread asleep on the semaphore, then the releaser's own
// wait of 0 ms: the unit goes to one of the two, never to both and never to
// neither (which one is this layer's deliberate difference from the platform,
// where the sleeper always has it; see semaphores.h).
TEST_P(Semaphores, AReleaseWithASleeperGoesToTheSleeperOrTheReleaserOnce) {
    Takers takers{Make(0, 1)};
    HANDLE sleeper = StartThread(TakeOne, &takers);
    EXPECT_EQ(WaitForSingleObject(sleeper, 50), WAIT_TIMEOUT);
    ASSERT_TRUE(ReleaseSemaphore(takers.semaphore, 1, nullptr));
    const bool releaserTookIt = WaitForSingleObject(takers.semaphore, 0) == WAIT_OBJECT_0;
    if (releaserTookIt) {
        EXPECT_EQ(WaitForSingleObject(sleeper, 50), WAIT_TIMEOUT) << "the unit was taken twice";
        // The releaser holds the only unit here, so without this second release the sleeper would
        // stay blocked and could not finish.
        ASSERT_TRUE(ReleaseSemaphore(takers.semaphore, 1, nullptr));
    }
    EXPECT_EQ(FinishThread(sleeper), WAIT_OBJECT_0);
    EXPECT_EQ(takers.taken.load(), 1);
    EXPECT_EQ(WaitForSingleObject(takers.semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(takers.semaphore);
}

// Threads that take a unit, stay a moment and give it back: never more of
// them inside at once than the maximum, for a semaphore used as a lock and as
// a limit of three.
struct Admissions {
    HANDLE semaphore;
    std::atomic<int> inside{0};
    // Highest number of threads seen inside together.
    std::atomic<int> most{0};
};

void EnterAndLeave(void* argument) {
    auto& admissions = *static_cast<Admissions*>(argument);
    for (int i = 0; i < 3000; ++i) {
        WaitForSingleObject(admissions.semaphore, INFINITE);
        const int now = admissions.inside.fetch_add(1) + 1;
        int most = admissions.most.load();
        // A failed exchange reloads most, so the loop ends once this thread's value is stored or
        // another has recorded one at least as high. With now 2 and most 1, a rival storing 3
        // makes the exchange fail, and 2 > 3 ends the loop.
        while (now > most && !admissions.most.compare_exchange_weak(most, now)) {
        }
        // Leaving the tally must come before the release; otherwise the next thread could enter
        // while this one still counts, showing 2 inside for a maximum of 1.
        admissions.inside.fetch_sub(1);
        ReleaseSemaphore(admissions.semaphore, 1, nullptr);
    }
}

TEST_P(Semaphores, NeverAdmitsMoreThanItsMaximumUnderContention) {
    for (const LONG maximum : {1, 3}) {
        SCOPED_TRACE("maximum " + std::to_string(maximum));
        Admissions admissions;
        admissions.semaphore = Make(maximum, maximum);
        HANDLE threads[6];
        for (HANDLE& thread : threads) thread = StartThread(EnterAndLeave, &admissions);
        for (HANDLE thread : threads) FinishThread(thread);
        EXPECT_LE(admissions.most.load(), maximum);
        EXPECT_GE(admissions.most.load(), 1);
        // Every wait was paired with a release, so the full count must be back once the threads
        // are done.
        for (LONG i = 0; i < maximum; ++i) {
            EXPECT_EQ(WaitForSingleObject(admissions.semaphore, 0), WAIT_OBJECT_0) << "unit " << i;
        }
        EXPECT_EQ(WaitForSingleObject(admissions.semaphore, 0), WAIT_TIMEOUT) << "one too many";
        CloseHandle(admissions.semaphore);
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
