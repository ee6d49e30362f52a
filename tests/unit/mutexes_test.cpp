#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform.h"
#include "unique_name.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::UniqueName;

HANDLE Start(void (*procedure)(void*), void* argument) {
    return reinterpret_cast<HANDLE>(_beginthread(procedure, 0, argument));
}

DWORD Finish(HANDLE thread) {
    const DWORD result = WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    return result;
}

class Mutexes : public ::testing::TestWithParam<bool> {
  protected:
    HANDLE Make(BOOL owned) {
        const std::wstring name = GetParam() ? UniqueName(L"MutexTest") : L"";
        HANDLE mutex = CreateMutexW(nullptr, owned, name.empty() ? nullptr : name.c_str());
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
    Finish(Start(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    Finish(Start(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT) << "still owned once";
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    EXPECT_EQ(Finish(Start(TakeAndRelease, nullptr)), WAIT_OBJECT_0);
    EXPECT_EQ(g_result.load(), WAIT_OBJECT_0);
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, OnlyTheOwnerMayRelease) {
    g_mutex = Make(FALSE);
    EXPECT_FALSE(ReleaseMutex(g_mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(g_mutex, 0), WAIT_OBJECT_0);
    Finish(Start(ReleaseSomeoneElses, nullptr));
    EXPECT_EQ(g_result.load(), ERROR_NOT_OWNER);
    Finish(Start(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex));
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, TimedWaitOnAnOwnedMutexEndsNoEarlierThanItsLimit) {
    g_mutex = Make(TRUE);
    const auto begin = Clock::now();
    Finish(Start([](void*) { g_result = WaitForSingleObject(g_mutex, 100); }, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(100));
    ReleaseMutex(g_mutex);
    CloseHandle(g_mutex);
}

TEST_P(Mutexes, AThreadThatEndsOwningItAbandonsItToTheNextWaiter) {
    g_mutex = Make(FALSE);
    Finish(Start(TakeAndEnd, nullptr));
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
    for (HANDLE& thread : threads) thread = Start(AddUnderMutex, nullptr);
    for (HANDLE thread : threads) Finish(thread);
    EXPECT_EQ(g_counter.value, 4 * 5000);
    CloseHandle(g_mutex);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Mutexes, ::testing::Bool(), [](const auto& param_info) {
    return param_info.param ? "Named" : "Unnamed";
});

TEST(NamedMutexes, InitialOwnershipGoesOnlyToTheCreator) {
    const std::wstring name = UniqueName(L"MutexTest");
    g_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE again = CreateMutexW(nullptr, TRUE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again)) << "opening an existing mutex does not take it";
    Finish(Start(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(g_mutex);
}

TEST(NamedMutexes, TwoHandlesToOneNameAreOneMutex) {
    const std::wstring name = UniqueName(L"MutexTest");
    HANDLE a = CreateMutexW(nullptr, TRUE, name.c_str());
    g_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    Finish(Start(TryForFiftyMilliseconds, nullptr));
    EXPECT_EQ(g_result.load(), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(g_mutex)) << "the owner may release through either handle";
    CloseHandle(a);
    CloseHandle(g_mutex);
}

}  // namespace
