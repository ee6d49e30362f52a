#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform.h"
#include "test_threads.h"
#include "unique_name.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;

using Clock = std::chrono::steady_clock;
using testing_support::UniqueName;

class Mutexes : public testing_support::NamedOrUnnamed {
  protected:
    HANDLE Make(BOOL owned) {
        HANDLE mutex = CreateMutexW(nullptr, owned, AsArgument(NameFor(L"MutexTest")));
        EXPECT_NE(mutex, nullptr);
        return mutex;
    }
};

HANDLE g_mutex;
std::atomic<DWORD> g_result;

void TryForFiftyMilliseconds(void*) { g_result = WaitForSingleObject(g_mutex, 50); }
void TakeAndRelease(void*) {
    g_result = WaitForSingleObject(g_mutex, INFINITE);
    ReleaseMutex(g_mutex);
}
void TakeAndEnd(void*) { g_result = WaitForSingleObject(g_mutex, INFINITE); }
void ReleaseSomeoneElses(void*) {
    g_result = ReleaseMutex(g_mutex) ? ERROR_SUCCESS : GetLastError();
}

TEST_P(Mutexes, OwnerMayObtainAgainAndOthersWaitUntilFullyReleased) {
    g_mutex = Make(TRUE);
    EXPECT_EQ(WaitForSingleObject(g_mutex, 0), WAIT_OBJECT_0) << "the owner obtains it again";
    FinishThread(StartThread(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    FinishThread(StartThread(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT) << "still owned once";
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    EXPECT_EQ(FinishThread(StartThread(TakeAndRelease, nullptr)), WAIT_OBJECT_0);
    EXPECT_EQ(g_result.load(), WAIT_OBJECT_0);
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, OnlyTheOwnerMayRelease) {
    g_mutex = Make(FALSE);
    EXPECT_FALSE(ReleaseMutex(g_mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(g_mutex, 0), WAIT_OBJECT_0);
    FinishThread(StartThread(ReleaseSomeoneElses, nullptr));
    EXPECT_EQ(g_result.load(), ERROR_NOT_OWNER);
    FinishThread(StartThread(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, TimedWaitOnAnOwnedMutexEndsNoEarlierThanItsLimit) {
    g_mutex = Make(TRUE);
    const auto begin = Clock::now();
    FinishThread(StartThread([](void*) { g_result = WaitForSingleObject(g_mutex, 100); }, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(100));
    ReleaseMutex(g_mutex);
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, AThreadThatEndsOwningItAbandonsItToTheNextWaiter) {
    g_mutex = Make(FALSE);
    FinishThread(StartThread(TakeAndEnd, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(g_mutex, 1000), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(g_mutex, 0), WAIT_OBJECT_0) << "abandonment is told once";
    ReleaseMutex(g_mutex);
    ReleaseMutex(g_mutex);
    CloseHandle(g_mutex);
}

struct Counter {
    long value = 0;  // guarded by the mutex alone
};
Counter g_counter;

void AddUnderMutex(void*) {
    for (int i = 0; i < 5000; ++i) {
        WaitForSingleObject(g_mutex, INFINITE);
        ++g_counter.value;
        ReleaseMutex(g_mutex);
    }
}

TEST_P(Mutexes, KeepsThreadsApartUnderContention) {
    g_mutex = Make(FALSE);
    g_counter.value = 0;
    HANDLE threads[4];
    for (HANDLE& thread : threads) thread = StartThread(AddUnderMutex, nullptr);
    for (HANDLE thread : threads) FinishThread(thread);
    EXPECT_EQ(g_counter.value, 4 * 5000);
    CloseHandle(g_mutex);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Mutexes, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

TEST(NamedMutexes, InitialOwnershipGoesOnlyToTheCreator) {
    const std::wstring name = UniqueName(L"MutexTest");
    g_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE again = CreateMutexW(nullptr, TRUE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again)) << "opening an existing mutex does not take it";
    FinishThread(StartThread(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(g_mutex);
}

TEST(NamedMutexes, TwoHandlesToOneNameAreOneMutex) {
    const std::wstring name = UniqueName(L"MutexTest");
    HANDLE a = CreateMutexW(nullptr, TRUE, name.c_str());
    g_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    FinishThread(StartThread(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex)) << "the owner may release through either handle";
    CloseHandle(a);
    CloseHandle(g_mutex);
}

}  // namespace
