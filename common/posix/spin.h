// The short busy wait that every blocking wait of the layer tries first:
// waking a sleeping thread costs several microseconds, most of it waking an
// idle processor, while a hand-off between running threads takes far less.
#pragma once

#include <sched.h>

#include "posix/futex.h"

namespace posix {

// How many times a wait re-reads its word before it sleeps in the kernel.
inline constexpr int kSpinReads = 400;

// Every this many reads the spinning thread yields its processor instead of
// pausing: when there are fewer processors than busy threads, the thread it
// waits for may be the one that needs the processor to run.
inline constexpr int kReadsPerYield = 32;

// Calls `ready()` up to kSpinReads times, pausing the processor (or yielding
// it) between calls; returns whether it ever returned true.
template <typename Ready>
bool SpinUntil(Ready ready) {
    for (int read = 1; read <= kSpinReads; ++read) {
        if (ready()) return true;
        if (read % kReadsPerYield == 0) {
            sched_yield();
        } else {
            CpuRelax();
        }
    }
    return false;
}

}  // namespace posix
