// Raw futex calls on words in memory shared between processes (the shared,
// not process-private, kind), for the anchors and the team's start signal.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace bench {

// Sleeps while `word` holds `expected` (or returns at once if it does not),
// for at most `timeoutNs` when that is not 0.
inline void SharedFutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                            long timeoutNs = 0) {
    const timespec timeout{0, timeoutNs};
    syscall(SYS_futex, &word, FUTEX_WAIT, expected, timeoutNs == 0 ? nullptr : &timeout, nullptr,
            0);
}

inline void SharedFutexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, &word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

}  // namespace bench
