/*
 * Forwards to the object only when the flag shows that a change is due.
 */
#include "framework/object_lock.h"

static_assert(sizeof(std::atomic<BOOL>) == 4 && std::atomic<BOOL>::is_always_lock_free,
              "the flag is one atomic 32-bit word");

ObjectLock::ObjectLock(SyncObject* object, BOOL initialLock) : object_(object) {
    if (initialLock) Lock(INFINITE);
}

ObjectLock::~ObjectLock() { Unlock(); }

BOOL ObjectLock::Lock(DWORD milliseconds) {
    if (acquired_.load()) return TRUE;
    acquired_.store(object_->Lock(milliseconds) ? TRUE : FALSE);
    return acquired_.load();
}

BOOL ObjectLock::Unlock() {
    if (!acquired_.load()) return TRUE;
    // A failed release keeps the flag at 1, so a later Unlock, the destructor's included, tries
    // again.
    if (!object_->Unlock()) return FALSE;
    acquired_.store(FALSE);
    return TRUE;
}
