// The short busy wait that every blocking wait of the layer tries first: a
// hand-off between running threads takes far less than a sleep and a wake.
// The spin lasts as long as a hand-off could still come sooner than a sleeper
// would be woken, which depends on the machine and the moment: its budget
// follows what this process's own sleeps and wakes cost, shortened for a
// thread whose spins have been failing for long waits or losing their
// processor (sleep_cost.h). A budget fixed from a start-up proxy was too
// short where waking an idle processor is dear: one late hand-off then tipped
// a ring into sleeping on every hand-off, and it never climbed back.
#pragma once

#include <sched.h>

#include <cstdint>

#include "linux/internal/futex.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/sleep_cost.h"

namespace linux_layer {

// Processors this process may run on, found once. With one, re-reading cannot
// see a change until another thread runs, so every step yields; with two, the
// three busy threads of a ring outnumber them, so the spin yields now and
// then; with more, a yield (a system call) is waste, and it only pauses.
inline int SpinProcessors() {
    static const int s_processors = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    }();
    return s_processors;
}

// With two processors, every this many reads the spin yields instead of
// pausing (measured on two cores: 8 gives a ring hand-off of 2.7 us, 32 gives
// 8 us, 1 gives 3.3 us).
inline constexpr int kReadsPerYield = 8;
// Every this many reads the spin looks at the clock. Two looks further apart
// than the whole budget mean the thread was off its processor in between,
// and the spin gives up at once (what else follows: sleep_cost.h).
inline constexpr int kReadsPerClock = 8;

// Calls `ready()` until it returns true or the budget is spent, pausing the
// processor (or yielding it) between calls; returns whether it returned true.
template <typename Ready>
bool SpinUntil(Ready ready) {
    if (ready()) return true;
    const int processors = SpinProcessors();
    const std::uint64_t budget = SpinBudgetNs();
    const std::uint64_t preempted = SpinPreemptedGapNs();
    const std::uint64_t start = ClockNs(CLOCK_MONOTONIC);
    std::uint64_t last = start;
    for (int read = 1;; ++read) {
        const bool yield = processors == 1 || (processors == 2 && read % kReadsPerYield == 0);
        if (yield) {
            sched_yield();
        } else {
            CpuRelax();
        }
        if (ready()) {
            NoteSpinSucceeded();
            return true;
        }
        if (yield || read % kReadsPerClock == 0) {
            const std::uint64_t now = ClockNs(CLOCK_MONOTONIC);
            if (now - last >= preempted) {
                NoteSpinPreempted(now);
                return false;
            }
            if (now - start >= budget) {
                NoteSpinFailed(now);
                return false;
            }
            last = now;
        }
    }
}

}  // namespace linux_layer
