// Clang's thread-safety analysis (-Wthread-safety) for the layer's tables that
// a process-local mutex guards: the attributes say which mutex guards which
// member, and the compiler checks every access. Under other compilers the
// macros are empty and Mutex is a plain std::mutex.
#pragma once

#include <mutex>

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
// For the fork handlers, which take a mutex in one function and let it go in
// another: the analysis follows one function at a time.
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
    std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let it go and take it again
// within the scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mutex_.unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace linux_layer
