#include "linux/internal/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "linux/internal/fatal.h"
#include "linux/internal/sleep_cost.h"

namespace linux_layer {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

std::uint32_t* Address(const std::atomic<std::uint32_t>& word) {
    // The kernel reads the word; it never writes through this pointer.
    return const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(&word));
}

int Operation(int op, FutexScope scope) {
    return scope == FutexScope::kProcess ? (op | FUTEX_PRIVATE_FLAG) : op;
}

}  // namespace

FutexWaitResult FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                          const Deadline& deadline, FutexScope scope) {
    // The kernel takes tens of microseconds (the thread's timer slack) to time
    // out a wait whose time has already passed.
    if (HasPassed(deadline)) return FutexWaitResult::kTimedOut;
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so a wait that
    // is woken early and retried does not stretch its deadline.
    const timespec* when = deadline.IsInfinite() ? nullptr : &deadline.When();
    // What the sleep costs this thread in processor time, which the spin
    // learns from: unlike its length, it does not grow with the wait.
    const std::uint64_t before = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    const long result = syscall(SYS_futex, Address(word), Operation(FUTEX_WAIT_BITSET, scope),
                                expected, when, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (result == 0) {
        NoteSleepCost(ClockNs(CLOCK_THREAD_CPUTIME_ID) - before, ClockNs(CLOCK_MONOTONIC));
        return FutexWaitResult::kWoken;
    }
    switch (errno) {
        case ETIMEDOUT:
            return FutexWaitResult::kTimedOut;
        case EAGAIN:
        case EINTR:
            return FutexWaitResult::kWoken;
        default:
            FailFatally("futex wait", errno, &word);
    }
}

int FutexWake(const std::atomic<std::uint32_t>& word, int count, FutexScope scope) {
    const std::uint64_t start = ClockNs(CLOCK_MONOTONIC);
    const long woken =
        syscall(SYS_futex, Address(word), Operation(FUTEX_WAKE, scope), count, nullptr, nullptr, 0);
    if (woken == -1) FailFatally("futex wake", errno, &word);
    // What waking a sleeper costs, which the spin learns from.
    if (woken > 0) NoteWakeCost(ClockNs(CLOCK_MONOTONIC) - start, static_cast<int>(woken));
    return static_cast<int>(woken);
}

}  // namespace linux_layer
