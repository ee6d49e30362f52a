// A lock on one synchronisation object, with a flag that says whether it holds it.
#pragma once

#include <atomic>

#include "framework/sync_objects.h"

// Each lock has a cache line to itself: threads may spin reading one lock's
// flag while others store to their neighbours' flags, and a shared line would
// make every such store slow down every spinner.
class alignas(64) ObjectLock {
  public:
    // Binds the lock to `object`, not holding it; with `initialLock` it then
    // calls Lock(INFINITE).
    explicit ObjectLock(SyncObject* object, BOOL initialLock = FALSE);
    // Calls Unlock, so a held object is given back before the lock goes.
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    // Waits up to `milliseconds` to obtain the object. The flag becomes 1 if it
    // was obtained and 0 if not; returns the flag. A lock that already holds its
    // object returns 1 at once rather than obtaining it a second time.
    BOOL Lock(DWORD milliseconds = INFINITE);

    // When the flag is 1: gives the object back and clears the flag if that
    // succeeds. When the flag is 0: does nothing. Returns nonzero unless a
    // release failed.
    BOOL Unlock();

    // The flag. Another thread may read it while the owner works: loads and
    // stores of the flag are sequentially consistent, as the design states.
    // (Release stores and acquire loads would be enough for the lock-flag ring,
    // whose values all travel along chains of a store and the load that reads
    // it, and would save about 1 ns a Lock + Unlock; the stated order is kept.)
    BOOL IsLocked() const { return acquired_.load(); }

  private:
    SyncObject* object_;
    std::atomic<BOOL> acquired_{FALSE};
};
