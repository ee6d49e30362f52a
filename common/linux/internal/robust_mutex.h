// Robust pthread mutexes: the kernel marks one whose owning thread ends (or
// calls exec) while holding it, and the next locker is told so, which makes
// them the layer's building block for anything a dead process may hold.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "linux/internal/deadline.h"
#include "linux/internal/internal_only.h"

namespace linux_layer {

enum class RobustKind { kPlain, kRecursive };

// Makes `lock` a robust mutex, process-shared when `shared`. A failure is a bug.
void InitializeRobustMutex(pthread_mutex_t& lock, bool shared, RobustKind kind);

// Waits for `lock` until the deadline: 0, EOWNERDEAD (obtained; the caller
// must make it consistent) or ETIMEDOUT. A `shared` lock is waited for in
// slices (see SleepSlice): a waiter that the unlock woke may die before it
// takes the lock, and the kernel then wakes nobody else.
int LockRobustMutexUntil(pthread_mutex_t& lock, const Deadline& deadline, bool shared);

// The same in one sleep, without slices: for a caller that sleeps in slices
// of its own.
int LockRobustMutexBy(pthread_mutex_t& lock, const Deadline& deadline);

// Whether the kernel still sees `lock` as held by thread `thread`: its word
// holds that thread's id until the thread lets go or the kernel, walking the
// robust list of the ended thread, marks it. Once false, no robust list of that
// thread points at the lock any more.
bool RobustMutexWordNames(const pthread_mutex_t& lock, pid_t thread);

// Whether the kernel's word says a thread may be asleep on `lock`.
bool RobustMutexMayHaveSleepers(const pthread_mutex_t& lock);

// The thread the kernel's word names as holding `lock`, or 0 when free; and
// whether the kernel has marked it as left by a thread that ended holding it.
pid_t RobustMutexHolder(const pthread_mutex_t& lock, bool& ownerDied);

// A short section under a robust plain mutex. A holder that died inside left
// its work half done: `repair` runs first then, with the lock held.
class RobustSection {
  public:
    // Waits for the lock without limit: only for the caller's own operation
    // on the object the lock belongs to.
    template <typename Repair>
    RobustSection(pthread_mutex_t& lock, Repair repair) : lock_(lock) {
        if (Enter(nullptr)) repair();
    }
    // Gives up at `deadline` (Held() then tells), for work on an object that
    // another process, stopped inside the lock, must not hold up for long.
    template <typename Repair>
    RobustSection(pthread_mutex_t& lock, Repair repair, const Deadline& deadline) : lock_(lock) {
        if (Enter(&deadline)) repair();
    }
    ~RobustSection() {
        if (held_) pthread_mutex_unlock(&lock_);
    }
    RobustSection(const RobustSection&) = delete;
    RobustSection& operator=(const RobustSection&) = delete;

    bool Held() const { return held_; }

  private:
    // True when the lock was obtained from a holder that died holding it.
    bool Enter(const Deadline* deadline);
    pthread_mutex_t& lock_;
    bool held_ = false;
};

}  // namespace linux_layer
