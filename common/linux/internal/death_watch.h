// Noticing at once when a process that holds part of a named object ends.
//
// A thread about to sleep on a semaphore whose units other processes hold
// watches those processes: when one ends, however it ends, the layer's
// watcher thread recovers what it held (SharedRegion::RecoverIfGone), which
// changes the word the sleepers sleep on and wakes them. Because the recovery
// changes that word, a sleeper that had not yet gone to sleep when the holder
// died cannot miss it: its sleep returns at once.
//
// A watch is an optimisation, not what correctness rests on: a process that
// cannot be watched (no process descriptor to spare, no watcher thread, a
// holder that called exec and so lives on) is still found by the sleeper,
// which looks for vanished holders again after every slice of its sleep
// (SleepSlice).
#pragma once

namespace linux_layer {

class SharedRegion;

class ScopedDeathWatch {
  public:
    // Watches the process behind holder number `holder` of `region` until
    // destruction. The region must outlive the watch.
    ScopedDeathWatch(SharedRegion& region, int holder);
    ~ScopedDeathWatch();
    ScopedDeathWatch(ScopedDeathWatch&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    ScopedDeathWatch(const ScopedDeathWatch&) = delete;
    ScopedDeathWatch& operator=(const ScopedDeathWatch&) = delete;
    ScopedDeathWatch& operator=(ScopedDeathWatch&&) = delete;

  private:
    unsigned long long id_ = 0;
};

}  // namespace linux_layer
