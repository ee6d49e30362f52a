// Clang's thread-safety analysis (-Wthread-safety) for the layer's tables that
// a process-local mutex guards: the attributes say which mutex guards which
// member, and the compiler checks every access. Under other compilers the
// macros are empty and Mutex is a plain std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <new>

#include "linux/internal/internal_only.h"

#if defined(__clang__)
#define LAYER_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LAYER_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LAYER_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LAYER_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LAYER_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) LAYER_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LAYER_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LAYER_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) LAYER_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// For a function that takes or lets go of a lock that is held from it to
// another function the analysis cannot follow (the fork handlers).
#define NO_THREAD_SAFETY_ANALYSIS LAYER_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace linux_layer {

// A std::mutex the analysis knows as a capability.
class CAPABILITY("mutex") Mutex {
  public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    friend class ConditionVariable;
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Waits for a change that another thread makes under a Mutex. The waiter
// states what it waits for in its own loop, where the analysis checks it:
//     while (!condition) changed.Wait(mutex);
class ConditionVariable {
  public:
    // Lets `mutex` go while it sleeps and holds it again before it returns,
    // which it may also do without a change (a spurious wake).
    void Wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        changed_.wait(held);
        held.release();
    }
    void NotifyAll() { changed_.notify_all(); }
    // In a fork child, whose copy may still count the parent's other threads
    // as waiters: gives it a fresh state, as nobody waits on it there.
    void ForgetWaitersAfterFork() { new (&changed_) std::condition_variable(); }

  private:
    std::condition_variable changed_;
};

}  // namespace linux_layer
