/*
 * Checks a critical section's three promises: one thread inside at a time, repeated entry by its
 * owner, and no effect from a stranger's leave. Contending threads count under the section, while
 * the ownership tests send a second thread at it and see whether that thread gets through.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform.h"
#include "test_threads.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;

// Ties the section's setup and deletion to a scope, so threads using it must be finished before
// that scope ends.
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
    // Counts the threads between enter and leave; a thread that finds it other than 0 on arrival
    // has met another one inside.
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

TEST(CriticalSection, KeepsThreadsApartUnderContention) {
    Contention shared;
    HANDLE threads[4];
    for (HANDLE& thread : threads) thread = StartThread(AddUnderSection, &shared);
    // All four threads must have ended before the plain counter is read and before the shared data
    // goes out of scope.
    for (HANDLE thread : threads) FinishThread(thread);
    EXPECT_FALSE(shared.overlap.load());
    EXPECT_EQ(shared.counter, 4 * 20000);
}

// Starts a thread that enters and leaves `section`, and tells whether it got
// in within `milliseconds`. The thread is finished before returning when it did.
struct Entrant {
    CRITICAL_SECTION* section;
    std::atomic<bool> entered{false};
};

void EnterAndLeave(void* raw) {
    auto* entrant = static_cast<Entrant*>(raw);
    EnterCriticalSection(entrant->section);
    // Set while the section is still held, so true means that the thread got in, not merely that
    // it ran.
    entrant->entered = true;
    LeaveCriticalSection(entrant->section);
}

TEST(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    Section section;
    EnterCriticalSection(&section.section);
    EnterCriticalSection(&section.section);  // must not deadlock
    LeaveCriticalSection(&section.section);

    Entrant entrant{&section.section};
    // The check needs another thread, since the owner itself would be let in again.
    HANDLE other = StartThread(EnterAndLeave, &entrant);
    // Two enters and one leave keep the section owned, so the thread cannot end within the 100 ms;
    // the second leave below lets it through.
    EXPECT_EQ(WaitForSingleObject(other, 100), WAIT_TIMEOUT) << "still held once";
    EXPECT_FALSE(entrant.entered.load());
    LeaveCriticalSection(&section.section);
    EXPECT_EQ(FinishThread(other), WAIT_OBJECT_0);
    EXPECT_TRUE(entrant.entered.load());
}

TEST(CriticalSection, ALeaveByAThreadThatDoesNotOwnItReleasesNothing) {
    Section section;
    EnterCriticalSection(&section.section);
    // The stranger's leave is over before the entrant starts, so an entrant that got in would show
    // that this leave had released the owner's hold.
    FinishThread(
        StartThread([](void* raw) { LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(raw)); },
                    &section.section));

    Entrant entrant{&section.section};
    HANDLE other = StartThread(EnterAndLeave, &entrant);
    EXPECT_EQ(WaitForSingleObject(other, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(entrant.entered.load());
    LeaveCriticalSection(&section.section);
    EXPECT_EQ(FinishThread(other), WAIT_OBJECT_0);
    EXPECT_TRUE(entrant.entered.load());
}

}  // namespace
