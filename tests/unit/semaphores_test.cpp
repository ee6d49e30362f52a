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
    HANDLE Make(LONG initial, LONG maximum) {
        HANDLE semaphore =
            CreateSemaphoreW(nullptr, initial, maximum, AsArgument(NameFor(L"SemaphoreTest")));
        EXPECT_NE(semaphore, nullptr);
        return semaphore;
    }
};

TEST_P(Semaphores, EachWaitTakesOneUnitAndEachReleaseGivesOneBack) {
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
    EXPECT_EQ(WaitForSingleObject(waiters[0], 50), WAIT_TIMEOUT);
    ReleaseSemaphore(takers.semaphore, 3, nullptr);
    for (HANDLE waiter : waiters) EXPECT_EQ(FinishThread(waiter), WAIT_OBJECT_0);
    EXPECT_EQ(takers.taken.load(), 3);
    EXPECT_EQ(WaitForSingleObject(takers.semaphore, 0), WAIT_TIMEOUT);
    CloseHandle(takers.semaphore);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Semaphores, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

TEST(SemaphoreCreation, RefusesCountsOutsideTheirRange) {
    struct Case {
        LONG initial;
        LONG maximum;
    };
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
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(second, 1, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(second, 1, nullptr)) << "the maximum is the creator's";
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace
