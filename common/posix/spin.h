// The short busy wait that every blocking wait of the layer tries first:
// waking a sleeping thread costs several microseconds, most of it waking an
// idle processor, while a hand-off between running threads takes far less.
#pragma once

#include "posix/futex.h"

namespace posix {

// How many times a wait re-reads its word before it sleeps in the kernel.
inline constexpr int kSpinReads = 2000;

// Calls `ready()` up to kSpinReads times, pausing the processor between
// calls; returns whether it ever returned true.
template <typename Ready>
bool SpinUntil(Ready ready) {
    for (int i = 0; i < kSpinReads; ++i) {
        if (ready()) return true;
        CpuRelax();
    }
    return false;
}

}  // namespace posix
