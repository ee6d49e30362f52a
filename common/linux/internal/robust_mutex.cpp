/*
 * Sets up robust mutexes, reads their state from the futex word without locking, and waits for
 * them with or without a deadline. A timed RobustSection goes through LockRobustMutexUntil, which
 * cuts the wait into slices, then LockRobustMutexBy and LockUntil. EOWNERDEAD means the lock is
 * held, so it is passed up like success; RobustSection makes the mutex consistent itself.
 */
#include "linux/internal/robust_mutex.h"

#include <linux/futex.h>
#include <time.h>

#include <algorithm>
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

pid_t RobustMutexHolder(const pthread_mutex_t& lock, bool& ownerDied) {
    // glibc keeps the kernel's robust futex word in __data.__lock.
    const auto word = static_cast<unsigned>(__atomic_load_n(&lock.__data.__lock, __ATOMIC_ACQUIRE));
    // The word packs the holder's thread id with flag bits: 0x800004d2 is thread 1234 with
    // FUTEX_WAITERS set. The kernel clears the id when it marks a dead owner, so 0 with ownerDied
    // true is a lock left behind.
    ownerDied = (word & FUTEX_OWNER_DIED) != 0;
    return static_cast<pid_t>(word & FUTEX_TID_MASK);
}

bool RobustMutexMayHaveSleepers(const pthread_mutex_t& lock) {
    const auto word = static_cast<unsigned>(__atomic_load_n(&lock.__data.__lock, __ATOMIC_RELAXED));
    return (word & FUTEX_WAITERS) != 0;
}

bool RobustMutexWordNames(const pthread_mutex_t& lock, pid_t thread) {
    bool ownerDied = false;
    return RobustMutexHolder(lock, ownerDied) == thread;
}

namespace {

int LockUntil(pthread_mutex_t& lock, const Deadline& deadline) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer knows no pthread_mutex_clocklock, and takes a lock that
    // pthread_mutex_timedlock obtains from a dead owner (EOWNERDEAD) for no
    // lock at all, then reports its release. It follows pthread_mutex_trylock
    // through both: poll with it, in pauses of up to a millisecond.
    long pauseNs = 50'000;
    for (;;) {
        const int result = pthread_mutex_trylock(&lock);
        if (result != EBUSY) return result;
        long pause = pauseNs;
        if (!deadline.IsInfinite()) {
            const timespec remaining = deadline.Remaining();
            if (remaining.tv_sec == 0 && remaining.tv_nsec == 0) return ETIMEDOUT;
            if (remaining.tv_sec == 0) pause = std::min(pauseNs, remaining.tv_nsec);
        }
        const timespec pauseTime{0, pause};
        nanosleep(&pauseTime, nullptr);
        // Pauses run 50, 100, 200, 400 and 800 microseconds, then stay at 1 ms.
        pauseNs = std::min(pauseNs * 2, 1'000'000L);
    }
#else
    if (deadline.IsInfinite()) return pthread_mutex_lock(&lock);
    // A time that has passed would cost the kernel's timer slack to refuse:
    // one more try instead.
    if (HasPassed(deadline)) {
        // A free lock is still obtained after the deadline; only EBUSY becomes ETIMEDOUT.
        const int result = pthread_mutex_trylock(&lock);
        return result == EBUSY ? ETIMEDOUT : result;
    }
    return pthread_mutex_clocklock(&lock, CLOCK_MONOTONIC, &deadline.When());
#endif
}

}  // namespace

int LockRobustMutexBy(pthread_mutex_t& lock, const Deadline& deadline) {
    const int result = LockUntil(lock, deadline);
    if (result != 0 && result != EOWNERDEAD && result != ETIMEDOUT) {
        FailFatally("pthread_mutex_lock", result, &lock);
    }
    return result;
}

int LockRobustMutexUntil(pthread_mutex_t& lock, const Deadline& deadline, bool shared) {
    for (;;) {
        const SleepSlice slice(deadline, shared);
        const int result = LockRobustMutexBy(lock, slice.Until());
        // The end of a slice is not the deadline: the next round tries the lock afresh, so a lost
        // wake-up delays the waiter by about a slice at most.
        if (result == ETIMEDOUT && !slice.IsLast()) continue;
        return result;
    }
}

bool RobustSection::Enter(const Deadline* deadline) {
    const int result = deadline == nullptr ? pthread_mutex_lock(&lock_)
                                           : LockRobustMutexUntil(lock_, *deadline, true);
    // held_ stays false, so the destructor does not unlock. A clean lock returns false as well;
    // Held() tells the two apart.
    if (result == ETIMEDOUT && deadline != nullptr) return false;
    held_ = true;
    if (result == 0) return false;
    if (result != EOWNERDEAD) FailFatally("pthread_mutex_lock", result, &lock_);
    // Unlocking without this would leave the mutex unusable (ENOTRECOVERABLE). As it precedes the
    // repair, a death during the repair gives the next locker EOWNERDEAD again.
    pthread_mutex_consistent(&lock_);
    return true;
}

}  // namespace linux_layer
