// Sleeping on and waking a 32-bit word, the one blocking primitive the layer
// builds on. The word stays a std::atomic so that every change of its value is
// an ordinary atomic operation (which ThreadSanitizer sees); the system call
// only sleeps and wakes.
#pragma once

#include <atomic>
#include <cstdint>

#include "linux/internal/deadline.h"
#include "linux/internal/internal_only.h"

namespace linux_layer {

// Whether the word lives in memory shared with other processes (a file
// mapping) or only in this process, which lets the kernel take a faster path.
enum class FutexScope { kProcess, kShared };

enum class FutexWaitResult { kWoken, kTimedOut };

// Sleeps while `word` holds `expected`, until woken or the deadline passes.
// Returns kWoken also for a spurious wake, a signal or a value that had already
// changed: callers always re-check their condition. Any other failure is a bug
// and ends the process (see fatal.h).
FutexWaitResult FutexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                          const Deadline& deadline, FutexScope scope);

// Wakes up to `count` sleepers on `word`; returns how many it woke.
int FutexWake(const std::atomic<std::uint32_t>& word, int count, FutexScope scope);

inline constexpr int kWakeAll = 0x7FFFFFFF;

// A processor hint for a short busy wait.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace linux_layer
