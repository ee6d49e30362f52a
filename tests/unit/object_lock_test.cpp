#include "framework/object_lock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "test_threads.h"
#include "unique_name.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;

using testing_support::UniqueName;

TEST(ObjectLock, OnASignalledEventLocksAtOnceAndLeavesItSignalled) {
    EventObject event(TRUE, TRUE, UniqueName(L"LockTest").c_str());
    ObjectLock lock(&event);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Lock(INFINITE));
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock()) << "unlocking a clear lock does nothing";
}

TEST(ObjectLock, InitialLockTakesTheObjectDuringConstruction) {
    SemaphoreObject semaphore(1, 1);
    {
        ObjectLock lock(&semaphore, TRUE);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(WaitForSingleObject(semaphore.Handle(), 0), WAIT_TIMEOUT);
    }
    EXPECT_EQ(WaitForSingleObject(semaphore.Handle(), 0), WAIT_OBJECT_0)
        << "destruction gave the count back";
}

TEST(ObjectLock, AFailedLockClearsTheFlag) {
    SemaphoreObject semaphore(0, 1);
    ObjectLock lock(&semaphore);
    EXPECT_FALSE(lock.Lock(10));
    EXPECT_FALSE(lock.IsLocked());
}

TEST(ObjectLock, LockingAHeldLockDoesNotTakeASecondCount) {
    SemaphoreObject semaphore(2, 2);
    {
        ObjectLock lock(&semaphore);
        EXPECT_TRUE(lock.Lock(0));
        EXPECT_TRUE(lock.Lock(0));
    }
    LONG previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(semaphore.Handle(), 1, &previous)) << "both counts are back";
}

MutexObject* g_mutex;
ObjectLock* g_lock;
std::atomic<BOOL> g_result;

TEST(ObjectLock, AReleaseThatFailsKeepsTheFlagSet) {
    MutexObject mutex;
    ObjectLock lock(&mutex, TRUE);
    g_lock = &lock;
    // Another thread does not own the mutex, so it cannot give it back.
    FinishThread(StartThread([](void*) { g_result = g_lock->Unlock(); }, nullptr));
    EXPECT_FALSE(g_result.load());
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
}

TEST(ObjectLock, OnAMutexHeldElsewhereTimesOutThenObtainsOnceFreed) {
    MutexObject mutex(TRUE, UniqueName(L"LockTest").c_str());
    g_mutex = &mutex;
    FinishThread(StartThread(
        [](void*) {
            ObjectLock lock(g_mutex);
            g_result = lock.Lock(50);
        },
        nullptr));
    EXPECT_FALSE(g_result.load());
    mutex.Unlock();
    FinishThread(StartThread(
        [](void*) {
            ObjectLock lock(g_mutex);
            g_result = lock.Lock(1000);
        },
        nullptr));
    EXPECT_TRUE(g_result.load());
}

}  // namespace
