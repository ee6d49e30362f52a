/*
 * Checks that a critical section keeps threads apart, lets its owner enter again and ignores a
 * leave by another thread. One test crowds it through Contend; the others hold it on the test
 * thread while a second thread runs EnterAndLeave, whose end and flag tell whether it got in.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "contention.h"
#include "platform.h"
#include "test_threads.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;

struct Section {
    Section() { InitializeCriticalSection(&section); }
    ~Section() { DeleteCriticalSection(&section); }
    CRITICAL_SECTION section;
};

TEST(CriticalSection, KeepsThreadsApartUnderContention) {
    Section shared;
    const auto crowd = testing_support::Contend(
        4, 20000, true, [&] { EnterCriticalSection(&shared.section); },
        [&] { LeaveCriticalSection(&shared.section); });
    EXPECT_EQ(crowd.mostInside, 1) << "two threads inside at once";
    // Four threads of 20000 rounds make 80000; the count is a plain variable, so an update lost to
    // an overlap would leave it lower.
    EXPECT_EQ(crowd.entries, 4 * 20000);
}

// Starts a thread that enters and leaves `section`, and tells whether it got
// in within `milliseconds`. The thread is finished before returning when it did.
struct Entrant {
    CRITICAL_SECTION* section;
    // Atomic because the test thread reads it while the other thread may still be about to write
    // it.
    std::atomic<bool> entered{false};
};

void EnterAndLeave(void* raw) {
    auto* entrant = static_cast<Entrant*>(raw);
    EnterCriticalSection(entrant->section);
    entrant->entered = true;
    LeaveCriticalSection(entrant->section);
}

TEST(CriticalSection, OwnerMayEnterAgainAndMustLeaveAsOften) {
    Section section;
    EnterCriticalSection(&section.section);
    EnterCriticalSection(&section.section);  // must not deadlock
    LeaveCriticalSection(&section.section);

    Entrant entrant{&section.section};
    HANDLE other = StartThread(EnterAndLeave, &entrant);
    // Two enters less one leave keep one hold, so the other thread must still be blocked after 100
    // ms.
    EXPECT_EQ(WaitForSingleObject(other, 100), WAIT_TIMEOUT) << "still held once";
    EXPECT_FALSE(entrant.entered.load());
    LeaveCriticalSection(&section.section);
    EXPECT_EQ(FinishThread(other), WAIT_OBJECT_0);
    EXPECT_TRUE(entrant.entered.load());
}

TEST(CriticalSection, ALeaveByAThreadThatDoesNotOwnItReleasesNothing) {
    Section section;
    EnterCriticalSection(&section.section);
    // Finished before the entrant starts, so a hold wrongly released would already be open to it.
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
