#include "linux/internal/robust_mutex.h"

#include <cerrno>

#include "linux/internal/fatal.h"

namespace linux_layer {

void InitializeRobustMutex(pthread_mutex_t& lock, bool shared, RobustKind kind) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, kind == RobustKind::kRecursive ? PTHREAD_MUTEX_RECURSIVE
                                                                          : PTHREAD_MUTEX_NORMAL);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setpshared(&attributes,
                                 shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE);
    const int error = pthread_mutex_init(&lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) FailFatally("pthread_mutex_init", error);
}

namespace {

int LockUntil(pthread_mutex_t& lock, const Deadline& deadline) {
    if (deadline.IsInfinite()) return pthread_mutex_lock(&lock);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not know pthread_mutex_clocklock: take the realtime
    // form, retried until the monotonic deadline has passed.
    for (;;) {
        const timespec remaining = deadline.Remaining();
        if (remaining.tv_sec == 0 && remaining.tv_nsec == 0) return ETIMEDOUT;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const timespec when = AddTimes(now, remaining);
        const int result = pthread_mutex_timedlock(&lock, &when);
        if (result != ETIMEDOUT) return result;
    }
#else
    return pthread_mutex_clocklock(&lock, CLOCK_MONOTONIC, &deadline.When());
#endif
}

}  // namespace

int LockRobustMutexUntil(pthread_mutex_t& lock, const Deadline& deadline, bool shared) {
    for (;;) {
        const SleepSlice slice(deadline, shared);
        const int result = LockUntil(lock, slice.Until());
        if (result == ETIMEDOUT && !slice.IsLast()) continue;
        if (result != 0 && result != EOWNERDEAD && result != ETIMEDOUT) {
            FailFatally("pthread_mutex_lock", result);
        }
        return result;
    }
}

bool RobustSection::Enter() {
    const int result = pthread_mutex_lock(&lock_);
    if (result == 0) return false;
    if (result != EOWNERDEAD) FailFatally("pthread_mutex_lock", result);
    pthread_mutex_consistent(&lock_);
    return true;
}

}  // namespace linux_layer
