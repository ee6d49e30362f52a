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

    // The flag. Another thread may read it while the owner works: stores of
    // the flag release and loads acquire, so a thread that reads a value sees
    // everything its writer did before it stored that value.
    //
    // That, not sequential consistency, is what the lock-flag ring needs: each
    // worker waits to read 0 on its own flag, stores 1 there, and stores 0 on
    // the next worker's flag, which that worker stored 1 to before it last
    // passed the turn on. Every value a worker depends on reaches it along the
    // chain of 0 stores and the loads that read them, and no worker ever
    // stores one flag and then needs a load of another to see a store made
    // concurrently (the pattern only a total order settles). A sequentially
    // consistent store costs a locked exchange on x86-64; the plain store makes
    // an uncontended Lock(100) + Unlock about 1 ns (6-8 %) cheaper, measured in
    // eight alternating runs of layer_bench, and the ring no slower.
    BOOL IsLocked() const { return acquired_.load(std::memory_order_acquire); }

  private:
    SyncObject* object_;
    std::atomic<BOOL> acquired_{FALSE};
};
