/*
 * Checks how events are set, reset, waited on and shared by name. The Events tests run on an
 * unnamed and a named event alike, while the NamedEvents tests mostly open names directly to see
 * which object and state a create call yields. The last one passes a turn round three threads
 * through three manual-reset events, each worker resetting its own and setting the next one's.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform.h"
#include "set_then_reset.h"
#include "sleeper.h"
#include "test_threads.h"
#include "unique_name.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;
using testing_support::UniqueName;

// Events under test come both ways: unnamed and named.
class Events : public testing_support::NamedOrUnnamed {
  protected:
    HANDLE Make(BOOL manual, BOOL initial) {
        HANDLE event = CreateEventW(nullptr, manual, initial, AsArgument(NameFor(L"EventTest")));
        EXPECT_NE(event, nullptr);
        return event;
    }
};

TEST_P(Events, ManualResetStaysSignalledUntilReset) {
    HANDLE event = Make(TRUE, FALSE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The event is already set, so the endless wait returns at once; had the wait before consumed
    // the signal, this one would hang.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0) << "a wait leaves it signalled";
    EXPECT_TRUE(SetEvent(event)) << "setting a set event is harmless";
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST_P(Events, SetReleasesABlockedWaiter) {
    HANDLE event = Make(TRUE, FALSE);
    testing_support::Sleeper waiter(event);
    SetEvent(event);
    EXPECT_EQ(waiter.Finish(), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST_P(Events, SetReleasesEveryWaiterEvenWhenResetAtOnce) {
    HANDLE event = Make(TRUE, FALSE);
    testing_support::SetResetAtOnceReleasesTheSleepers(event, 3, 1);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Events, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

TEST(NamedEvents, OpeningAnExistingNameKeepsItsStateAndSaysSo) {
    const std::wstring name = UniqueName(L"EventTest");
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetEvent(first);
    // Initially unsignalled and auto-reset, as passed, yet it is the same event.
    HANDLE second = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // Two waits in a row succeed only on a manual-reset event: had the second create made it
    // auto-reset, the first wait would take the signal and the next would time out.
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "still manual-reset";
    ResetEvent(second);
    // The reset went through the second handle and shows through the first, so both reach one
    // object.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    CloseHandle(first);
    CloseHandle(second);
}

TEST(NamedEvents, NamesAreExactAndCaseMatters) {
    const std::wstring name = UniqueName(L"CaseTest");
    std::wstring upper = name;
    upper[0] = L'c';
    HANDLE a = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    // Created unsignalled while the other is signalled, so the wait below times out only if the
    // two names reach different objects.
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, upper.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a name differing in case is another object";
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    CloseHandle(a);
    CloseHandle(b);
}

TEST(NamedEvents, LastCloseEndsTheObjectSoTheNextCreatorStartsFresh) {
    const std::wstring name = UniqueName(L"EventTest");
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    CloseHandle(event);
    // The ended event was signalled and this one asks to be unsignalled: a leftover object would
    // show both in the last error and in the wait.
    event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(NamedEvents, OperationsOnAHandleOfAnotherKindFail) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(mutex));
    CloseHandle(mutex);
}

// The hand-off ring of three workers, with one of them held back before it
// starts: the order of the lines must not change.
struct Ring {
    HANDLE events[3];
    std::string output;  // written only by the worker that holds the turn
};

// One worker's place in the ring.
struct Seat {
    Ring* ring;
    int own;
    const char* label;
};

// Waits for its own event, appends its label and sets the next one's, ten times over. The wait and
// the set alone order the writes to the shared string, which has no lock.
void RingWorker(void* argument) {
    const Seat& seat = *static_cast<const Seat*>(argument);
    Ring& ring = *seat.ring;
    if (seat.own == 1) Sleep(150);  // the held-back worker
    for (int pass = 0; pass < 10; ++pass) {
        WaitForSingleObject(ring.events[seat.own], INFINITE);
        // The event is manual-reset, so without this the worker's next pass would go through
        // without its turn. It comes before the hand-on because a reset after it could wipe out a
        // turn that had already come round.
        ResetEvent(ring.events[seat.own]);
        ring.output += seat.label;
        // The remainder closes the ring: worker 2 sets event (2 + 1) % 3 = 0.
        SetEvent(ring.events[(seat.own + 1) % 3]);
    }
}

TEST(NamedEvents, ARingHandsOnInOrderEvenWithAWorkerHeldBack) {
    Ring ring;
    const std::wstring base = UniqueName(L"Ring");
    for (int i = 0; i < 3; ++i) {
        const std::wstring name = base + std::to_wstring(i);
        // Only event 0 starts signalled, so there is one turn in the ring and A writes first.
        ring.events[i] = CreateEventW(nullptr, TRUE, i == 0, name.c_str());
    }
    // Started in the order C, B, A, against the order of the turns, so a right output cannot come
    // from the order of starting.
    Seat seats[3] = {{&ring, 2, "C"}, {&ring, 1, "B"}, {&ring, 0, "A"}};
    HANDLE workers[3] = {StartThread(RingWorker, &seats[0]), StartThread(RingWorker, &seats[1]),
                         StartThread(RingWorker, &seats[2])};
    // The workers use the ring and the seats on this stack, so they must end before the output is
    // read and the events are closed.
    for (HANDLE worker : workers) EXPECT_EQ(FinishThread(worker, 30000), WAIT_OBJECT_0);
    std::string expected;
    for (int pass = 0; pass < 10; ++pass) expected += "ABC";
    EXPECT_EQ(ring.output, expected);
    for (HANDLE event : ring.events) CloseHandle(event);
}

}  // namespace
