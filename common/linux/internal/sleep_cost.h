// What a sleep and a wake cost this process, learned from its own futex calls
// as they happen, and the spin budget that follows from it. The processor time
// of a sleep that was woken (the sleeper's) and of a wake call that woke
// somebody (the waker's) are measured where they happen, so the figures hold
// between processes too; both grow where waking an idle processor is dear (a
// virtual machine whose idle processors halt: tens of microseconds) and stay
// small where it is cheap, and neither grows with how long a wait lasted.
#pragma once

#include <time.h>

#include <cstdint>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// A time of a clock (never negative) in nanoseconds.
inline std::uint64_t TimespecNs(const timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(time.tv_nsec);
}

// A clock's reading in nanoseconds.
inline std::uint64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return TimespecNs(now);
}

// The running estimate of a cost after one more sample: the sample itself
// when there is no estimate yet (0), as a short program's few sleeps must
// count at once; else an eighth of the way to the sample, which counts as at
// most twice the estimate, so that one call that was preempted cannot inflate
// it while a real rise still doubles it within about six samples.
std::uint64_t NextCostEstimate(std::uint64_t estimate, std::uint64_t sample);

// How long a spin may last, given the processor time of a sleep and of a wake.
// A sleep and a wake delay the woken thread by more than they cost in
// processor time (the woken processor must first come out of its idle state),
// and in a ring of waiters one late hand-off delays the next waiter by a whole
// wake: a spin shorter than that tips the ring into sleeping on every
// hand-off. So the spin lasts twice the processor time of a sleep and a wake,
// kept within [floorNs, capNs].
std::uint64_t SpinBudgetFor(std::uint64_t sleepNs, std::uint64_t wakeNs, std::uint64_t floorNs,
                            std::uint64_t capNs);

// Each thread spins for the process's budget halved `shift` times, by what its
// own spins achieved: a spin that succeeded earns back one halving; a spin
// that failed, followed by a sleep that ended within two budgets of it (a
// near miss: the ring it waits in tips if the spin stays shorter), restores
// the whole budget; one followed by a longer sleep halves it. A thread whose
// waits are long thus sleeps soon. A spin that lost its processor (one step
// of it outlasted the whole budget) gives up at once. A second such spin
// within a scheduler tick shows that runnable threads outnumber processors:
// spinning then only takes processor time from the thread it waits for,
// while a sleeper that is woken runs soon, so the thread's spins stay the
// shortest for a tick, whatever they achieve. One alone changes nothing
// else: an interrupt on an idle machine does as much, and a ring whose spins
// were cut for it would tip. `nowNs` is when the spin's end is known;
// `sleptNs` the time from a failed spin's end to the end of the sleep.
inline constexpr int kMaxSpinShift = 6;
enum class SpinEnd { kSucceeded, kFailed, kPreempted };
struct SpinState {
    int shift = 0;
    // When a spin of this thread last lost its processor.
    std::uint64_t preemptedAtNs = 0;
    // Until when this thread's spins stay the shortest.
    std::uint64_t shortUntilNs = 0;
};
SpinState NextSpinState(SpinState state, SpinEnd end, std::uint64_t nowNs, std::uint64_t sleptNs,
                        std::uint64_t budgetNs, std::uint64_t tickNs);

// Whether a spin may yield its processor. A yield hands the processor to
// another thread, which helps only where that thread gives it back soon (a
// ring whose members each take their turn and wait again); one that keeps it
// (a holder that re-takes the lock at once, a busy process) keeps the
// yielder waiting, runnable, for the rest of that thread's time slice: up to
// milliseconds, where a sleeper would be woken by the release within
// microseconds. A yield is late when it kept the thread away for longer than
// the whole budget (as a sleep and a wake would have) and the wait is still
// not done: one after which it is done cost no more than a sleep. One alone
// can be an interrupt; a second in a row turns this thread's yields off, for
// kFirstYieldOffTicks ticks, so that finding out again costs a slice in that
// many at most, then for twice as long each time the try after it is late too
// (up to kMaxYieldOffTicks ticks). A yield in time turns them on for good
// again. `nowNs` is when the yield was seen to end.
inline constexpr int kFirstYieldOffTicks = 16;
inline constexpr int kMaxYieldOffTicks = 256;
struct YieldState {
    // Until when this thread does not yield, and for how long it last did not.
    std::uint64_t offUntilNs = 0;
    std::uint64_t offForNs = 0;
    // Whether its last yield was late.
    bool lastLate = false;
};
YieldState NextYieldState(YieldState state, bool late, std::uint64_t nowNs, std::uint64_t tickNs);

// The processor time of one sleep that ended in a wake, at `nowNs` on the
// monotonic clock.
void NoteSleepCost(std::uint64_t ns, std::uint64_t nowNs);
// The time of a wake call that woke `woken` (at least one) sleepers: each
// wake costs its share of it.
void NoteWakeCost(std::uint64_t ns, int woken);
// How long this thread's next spin may last.
std::uint64_t SpinBudgetNs();
// A gap between two of a spin's looks at the clock that shows it lost its
// processor: the process's whole budget.
std::uint64_t SpinPreemptedGapNs();
// Whether this thread's spins may yield at `nowNs`, and how a yield that
// ended at `nowNs` went.
bool SpinMayYield(std::uint64_t nowNs);
void NoteYield(bool late, std::uint64_t nowNs);
// How this thread's spin ended; `nowNs` is when it gave up.
void NoteSpinSucceeded();
void NoteSpinFailed(std::uint64_t nowNs);
void NoteSpinPreempted(std::uint64_t nowNs);

}  // namespace linux_layer
