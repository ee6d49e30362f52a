#include <gtest/gtest.h>

#include <atomic>

#include "platform.h"

namespace {

struct Section {
    Section() { InitializeCriticalSection(&section); }
    ~Section() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};

struct Contention {
    Section guard;
    // Deliberately not atomic: the section alone must keep the updates apart,
    // and ThreadSanitizer would see it if it did not.
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
};

void AddUnderSection(void* raw) {
    auto* shared = static_cast<Contention*>(raw);
    for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&shared->guard.section);
        if (shared->inside.fetch_add(1) != 0) shared->overlap = true;
        ++shared->counter;
        shared->inside.fetch_sub(1);
        LeaveCriticalSection(&shared->guard.section);
    }
}

HANDLE Start(void (*procedure)(void*), void* argument) {
    return reinterpret_cast<HANDLE>(_beginthread(procedure, 0, argument));
}

void Finish(HANDLE thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST(CriticalSection, KeepsThreadsApartUnderContention) {
    Contention shared;
    HANDLE threads[4];
    for (HANDLE& thread : threads) thread = Start(AddUnderSection, &shared);
    for (HANDLE thread : threads) Finish(thread);
    EXPECT_FALSE(shared.overlap.load());
    EXPECT_EQ(shared.counter, 4 * 20000);
}

TEST(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    static Section s_section;
    static std::atomic<bool> s_entered{false};
    EnterCriticalSection(&s_section.section);
    EnterCriticalSection(&s_section.section);  // must not deadlock
    LeaveCriticalSection(&s_section.section);

    HANDLE other = Start(
        [](void*) {
            EnterCriticalSection(&s_section.section);
            s_entered = true;
            LeaveCriticalSection(&s_section.section);
        },
        nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 100), WAIT_TIMEOUT) << "still held once";
    EXPECT_FALSE(s_entered.load());
    LeaveCriticalSection(&s_section.section);
    Finish(other);
    EXPECT_TRUE(s_entered.load());
}

TEST(CriticalSection, ALeaveByAThreadThatDoesNotOwnItReleasesNothing) {
    static Section s_section;
    static std::atomic<bool> s_entered{false};
    EnterCriticalSection(&s_section.section);
    Finish(Start([](void*) { LeaveCriticalSection(&s_section.section); }, nullptr));

    HANDLE other = Start(
        [](void*) {
            EnterCriticalSection(&s_section.section);
            s_entered = true;
            LeaveCriticalSection(&s_section.section);
        },
        nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(s_entered.load());
    LeaveCriticalSection(&s_section.section);
    Finish(other);
    EXPECT_TRUE(s_entered.load());
}

}  // namespace
