/*
 * Starts workers, waits on their handles and checks what the waits, Sleep and refused calls
 * report. Workers hand results back through a pointer to a local of the test, so the test must
 * wait for them before it reads that local or returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform.h"
#include "test_threads.h"

namespace {

using testing_support::StartThread;

using Clock = std::chrono::steady_clock;

void Nothing(void*) {}

void Increment(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

TEST(Threads, WaitOnAWorkerThatHasAlreadyFinishedReturnsAtOnce) {
    // Many quick workers, each finished long before its wait: the handle must
    // still refer to that worker, never to a closed or reused one.
    for (int i = 0; i < 200; ++i) {
        HANDLE worker = StartThread(Nothing, nullptr);
        // Even rounds give the worker time to end first; odd rounds go straight to the wait, which
        // may find it still running.
        if (i % 2 == 0) Sleep(1);
        EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
        // A zero timeout only polls: had the first wait used up the signal, this would give
        // WAIT_TIMEOUT.
        EXPECT_EQ(WaitForSingleObject(worker, 0), WAIT_OBJECT_0)
            << "a finished thread stays signalled";
        EXPECT_TRUE(CloseHandle(worker));
    }
}

TEST(Threads, WorkerRunsWithItsArgumentAndTheWaitSeesItsWork) {
    std::atomic<int> counter{0};
    HANDLE workers[3] = {StartThread(Increment, &counter), StartThread(Increment, &counter),
                         StartThread(Increment, &counter)};
    for (HANDLE worker : workers) {
        EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
        CloseHandle(worker);
    }
    EXPECT_EQ(counter.load(), 3);
}

TEST(Threads, SleepPausesAtLeastItsTime) {
    const auto begin = Clock::now();
    Sleep(30);
    // Only the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(30));
}

TEST(Threads, InvalidHandlesAreRefusedNotFollowed) {
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        // Without this, the second pass could pass on the error left by the first.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(bad));
    }
    // Called directly because StartThread itself expects the start to succeed.
    EXPECT_EQ(_beginthread(nullptr, 0, nullptr), ~static_cast<std::uintptr_t>(0));
}

TEST(Threads, ThreadIdsDifferBetweenThreads) {
    DWORD workerId = 0;  // read once the worker has finished
    HANDLE worker =
        StartThread([](void* id) { *static_cast<DWORD*>(id) = GetCurrentThreadId(); }, &workerId);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    EXPECT_NE(workerId, 0u);
    EXPECT_NE(workerId, GetCurrentThreadId());
}

}  // namespace
