/*
 * Checks that ObjectLock's flag agrees with what it really holds on events, semaphores and
 * mutexes. Zero-length waits and releases on the raw handle show the object's true state beside
 * IsLocked(). Mutex ownership belongs to a thread, so the cases about a foreign owner run their
 * call on a helper thread and read its result after that thread has finished.
 */
#include "framework/object_lock.h"

#include <gtest/gtest.h>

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
        // The only unit is taken, so a wait that does not block must time out.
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
    // With two units, a second Lock that waited again would succeed and take both, yet destruction
    // would return just one. The release at the end would then fit, leaving the count at 2; it
    // must fail because the count is already at its maximum.
    SemaphoreObject semaphore(2, 2);
    {
        ObjectLock lock(&semaphore);
        EXPECT_TRUE(lock.Lock(0));
        EXPECT_TRUE(lock.Lock(0));
    }
    LONG previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(semaphore.Handle(), 1, &previous)) << "both counts are back";
}

// A helper thread's call through a lock or on a mutex, read once it has finished.
struct LockCall {
    ObjectLock* lock = nullptr;
    MutexObject* mutex = nullptr;
    DWORD milliseconds = 0;
    // Starts as neither TRUE nor FALSE, so EXPECT_FALSE passes only once the thread has stored a
    // real refusal.
    BOOL result = -1;
};

TEST(ObjectLock, AReleaseThatFailsKeepsTheFlagSet) {
    MutexObject mutex;
    ObjectLock lock(&mutex, TRUE);
    // Another thread does not own the mutex, so it cannot give it back.
    LockCall call{&lock};
    FinishThread(StartThread(
        [](void* argument) {
            auto& unlock = *static_cast<LockCall*>(argument);
            unlock.result = unlock.lock->Unlock();
        },
        &call));
    EXPECT_FALSE(call.result);
    // The mutex is still owned here, so the flag must stay set for the owner's own Unlock to
    // release it.
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.IsLocked());
}

// Locks `call.mutex` for `call.milliseconds` through a lock of its own.
void LockFor(void* argument) {
    auto& call = *static_cast<LockCall*>(argument);
    ObjectLock lock(call.mutex);
    call.result = lock.Lock(call.milliseconds);
}

TEST(ObjectLock, OnAMutexHeldElsewhereTimesOutThenObtainsOnceFreed) {
    // Created owned by the test's thread. A second lock on this same thread would succeed at once,
    // since a mutex is recursive for its owner.
    MutexObject mutex(TRUE, UniqueName(L"LockTest").c_str());
    LockCall refused{nullptr, &mutex, 50};
    FinishThread(StartThread(LockFor, &refused));
    EXPECT_FALSE(refused.result);
    mutex.Unlock();
    LockCall obtained{nullptr, &mutex, 1000};
    FinishThread(StartThread(LockFor, &obtained));
    EXPECT_TRUE(obtained.result);
}

}  // namespace
