// The short busy wait that every blocking wait of the layer tries first: a
// hand-off between running threads takes far less than a sleep and a wake.
// The spin lasts as long as a hand-off could still come sooner than a sleeper
// would be woken. A sleep and a wake cost the waiter its futex calls, two
// switches and the waking of an idle processor: 8-10 us here, about ten futex
// calls. In a ring of three a waiter's turn may come only after two such
// wakes, so the spin lasts twenty futex calls' time, measured at start-up: a
// shorter one (four calls, the processor time of a sleep and a wake, was
// tried) lets one late hand-off tip the ring into sleeping on every hand-off,
// which costs ten times the processor time of spinning.
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

#include "linux/internal/futex.h"

namespace linux_layer {

// How the spin behaves on this machine, found once per process.
struct SpinPlan {
    // How long a spin may last.
    std::uint64_t budgetNs;
    // Processors this process may run on. With one, re-reading cannot see a
    // change until another thread runs, so every step yields; with two, the
    // three busy threads of a ring outnumber them, so the spin yields now and
    // then; with more, a yield (a system call) is waste, and it only pauses.
    int processors;
};

inline std::uint64_t SpinClockNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Measures the plan: a futex wake that finds nobody, the cheapest of three.
inline SpinPlan MeasureSpinPlan() {
    constexpr std::uint64_t kCallsPerBudget = 20;
    const std::atomic<std::uint32_t> idle{0};
    std::uint64_t cheapest = UINT64_MAX;
    for (int call = 0; call < 3; ++call) {
        const std::uint64_t start = SpinClockNs();
        FutexWake(idle, 1, FutexScope::kProcess);
        const std::uint64_t took = SpinClockNs() - start;
        if (took < cheapest) cheapest = took;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return SpinPlan{kCallsPerBudget * cheapest, processors};
}

inline const SpinPlan& TheSpinPlan() {
    static const SpinPlan s_plan = MeasureSpinPlan();
    return s_plan;
}

// With two processors, every this many reads the spin yields instead of
// pausing (measured on two cores: 8 gives a ring hand-off of 2.7 us, 32 gives
// 8 us, 1 gives 3.3 us).
inline constexpr int kReadsPerYield = 8;
// Every this many reads the spin looks at the clock.
inline constexpr int kReadsPerClock = 8;

// Calls `ready()` until it returns true or the plan's budget is spent, pausing
// the processor (or yielding it) between calls; returns whether it returned true.
template <typename Ready>
bool SpinUntil(Ready ready) {
    if (ready()) return true;
    const SpinPlan& plan = TheSpinPlan();
    const std::uint64_t start = SpinClockNs();
    for (int read = 1;; ++read) {
        const bool yield =
            plan.processors == 1 || (plan.processors == 2 && read % kReadsPerYield == 0);
        if (yield) {
            sched_yield();
        } else {
            CpuRelax();
        }
        if (ready()) return true;
        if ((yield || read % kReadsPerClock == 0) && SpinClockNs() - start >= plan.budgetNs) {
            return false;
        }
    }
}

}  // namespace linux_layer
