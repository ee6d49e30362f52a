// The short busy wait that every blocking wait of the layer tries first: a
// hand-off between running threads takes far less than a sleep and a wake.
// The spin lasts as long as a hand-off could still come sooner than a sleeper
// would be woken, which depends on the machine and the moment: its budget
// follows what this process's own sleeps and wakes cost, shortened for a
// thread whose spins have been failing for long waits or losing their
// processor (sleep_cost.h). A budget fixed from a start-up proxy was too
// short where waking an idle processor is dear: one late hand-off then tipped
// a ring into sleeping on every hand-off, and it never climbed back. The spin
// never lasts past the wait's own deadline, and spins only where the thread
// it waits for can run meanwhile: on one processor only by yielding to it,
// while its yields come back in time.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>

#include "linux/internal/deadline.h"
#include "linux/internal/futex.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/sleep_cost.h"

namespace linux_layer {

// Processors this process may run on, found once. With one, re-reading cannot
// see a change until another thread runs, so the spin only yields; with two,
// the three busy threads of a ring outnumber them, so the spin yields now and
// then; with either, only while yields come back in time (sleep_cost.h):
// late ones show that the thread shares its processor with one that keeps
// it, maybe the very thread it waits for, and a spin would only take the
// processor from it. With more, a yield (a system call) is waste, and the
// spin only pauses.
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

// Calls `ready()` until it returns true, the budget is spent or the started
// `deadline` comes, pausing the processor (or yielding it) between calls;
// returns whether it returned true. A wait whose deadline has come tries
// once; so does one on one or two processors whose yields do not come back
// in time.
template <typename Ready>
bool SpinUntil(const Deadline& deadline, Ready ready) {
    if (ready()) return true;
    const std::uint64_t start = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t limit = deadline.IsInfinite() ? UINT64_MAX : TimespecNs(deadline.When());
    const int processors = SpinProcessors();
    if (limit <= start || (processors <= 2 && !SpinMayYield(start))) return false;
    const std::uint64_t budget = std::min(SpinBudgetNs(), limit - start);
    const std::uint64_t preempted = SpinPreemptedGapNs();
    std::uint64_t last = start;
    for (int read = 1;; ++read) {
        const bool yield = processors == 1 || (processors == 2 && read % kReadsPerYield == 0);
        if (yield) {
            sched_yield();
        } else {
            CpuRelax();
        }
        const bool look = yield || read % kReadsPerClock == 0;
        const std::uint64_t now = look ? ClockNs(CLOCK_MONOTONIC) : 0;
        const bool lost = look && now - last >= preempted;
        const bool isReady = ready();
        // A late yield that found the wait done cost what a sleep would have.
        if (yield) NoteYield(lost && !isReady, now);
        if (isReady) {
            NoteSpinSucceeded();
            return true;
        }
        if (lost) {
            NoteSpinPreempted(now);
            return false;
        }
        if (look) {
            if (now - start >= budget) {
                NoteSpinFailed(now);
                return false;
            }
            last = now;
        }
    }
}

}  // namespace linux_layer
