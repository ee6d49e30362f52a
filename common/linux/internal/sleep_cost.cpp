#include "linux/internal/sleep_cost.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "linux/internal/futex.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/spin.h"

namespace linux_layer {

namespace {

// The process's estimates. A lost update between threads only drops a sample.
class SleepCosts {
  public:
    SleepCosts() {
        // An empty wake call, the cheapest of three, is the least any sleep
        // costs; until the first sleep and the first wake are seen, each is
        // taken to cost five such calls, as where waking is cheap.
        const std::atomic<std::uint32_t> idle{0};
        std::uint64_t cheapest = UINT64_MAX;
        for (int call = 0; call < 3; ++call) {
            const std::uint64_t start = ClockNs(CLOCK_MONOTONIC);
            FutexWake(idle, 1, FutexScope::kProcess);
            cheapest = std::min(cheapest, ClockNs(CLOCK_MONOTONIC) - start);
        }
        floorNs_ = cheapest;
        // A spin never outlasts a scheduler tick (the coarse clock's
        // resolution): a wake that takes longer is waiting for a processor,
        // and the spinner would be preempted anyway.
        timespec tick{};
        clock_getres(CLOCK_MONOTONIC_COARSE, &tick);
        capNs_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(tick.tv_sec) * 1000000000u +
                                             static_cast<std::uint64_t>(tick.tv_nsec),
                                         floorNs_);
        guessNs_ = 5 * cheapest;
        Update();
    }

    void NoteSleep(std::uint64_t ns) { Note(sleepNs_, ns); }
    void NoteWake(std::uint64_t ns) { Note(wakeNs_, ns); }
    std::uint64_t Budget() const { return budgetNs_.load(std::memory_order_relaxed); }
    std::uint64_t Tick() const { return capNs_; }

  private:
    void Note(std::atomic<std::uint64_t>& estimate, std::uint64_t ns) {
        estimate.store(NextCostEstimate(estimate.load(std::memory_order_relaxed), ns),
                       std::memory_order_relaxed);
        Update();
    }
    void Update() {
        budgetNs_.store(SpinBudgetFor(Known(sleepNs_), Known(wakeNs_), floorNs_, capNs_),
                        std::memory_order_relaxed);
    }
    std::uint64_t Known(const std::atomic<std::uint64_t>& estimate) const {
        const std::uint64_t known = estimate.load(std::memory_order_relaxed);
        return known != 0 ? known : guessNs_;
    }

    std::uint64_t floorNs_ = 0;
    std::uint64_t capNs_ = 0;
    std::uint64_t guessNs_ = 0;
    // Zero until the first sample, which is then taken whole.
    std::atomic<std::uint64_t> sleepNs_{0};
    std::atomic<std::uint64_t> wakeNs_{0};
    std::atomic<std::uint64_t> budgetNs_{0};
};

SleepCosts& TheSleepCosts() {
    static SleepCosts s_costs;
    return s_costs;
}

// Measured before main, as is the count of processors to spin on, so that
// no thread is ever inside their first making when another forks
// (pre_main.h).
[[gnu::constructor(pre_main::kLayerStart)]] void MeasureBeforeMain() {
    TheSleepCosts();
    SpinProcessors();
}

// This thread's halvings, and when its last spin gave up if no sleep has
// judged that spin yet (0 otherwise).
struct SpinHistory {
    SpinState state;
    std::uint64_t failedAtNs = 0;
    YieldState yields;
};
thread_local SpinHistory t_history;

}  // namespace

std::uint64_t NextCostEstimate(std::uint64_t estimate, std::uint64_t sample) {
    if (estimate == 0) return sample;
    const std::uint64_t counted = std::min(sample, 2 * estimate);
    return counted >= estimate ? estimate + (counted - estimate) / 8
                               : estimate - (estimate - counted) / 8;
}

std::uint64_t SpinBudgetFor(std::uint64_t sleepNs, std::uint64_t wakeNs, std::uint64_t floorNs,
                            std::uint64_t capNs) {
    return std::clamp(2 * (sleepNs + wakeNs), floorNs, capNs);
}

SpinState NextSpinState(SpinState state, SpinEnd end, std::uint64_t nowNs, std::uint64_t sleptNs,
                        std::uint64_t budgetNs, std::uint64_t tickNs) {
    SpinState next = state;
    if (end == SpinEnd::kPreempted) {
        if (nowNs - state.preemptedAtNs < tickNs) {
            next.shift = kMaxSpinShift;
            next.shortUntilNs = nowNs + tickNs;
        }
        next.preemptedAtNs = nowNs;
    } else if (nowNs >= state.shortUntilNs) {
        if (end == SpinEnd::kSucceeded) {
            next.shift = std::max(state.shift - 1, 0);
        } else {
            next.shift = sleptNs > 2 * budgetNs ? std::min(state.shift + 1, kMaxSpinShift) : 0;
        }
    }
    return next;
}

YieldState NextYieldState(YieldState state, bool late, std::uint64_t nowNs, std::uint64_t tickNs) {
    if (!late) return {};
    if (!state.lastLate) return {state.offUntilNs, state.offForNs, true};
    const std::uint64_t offFor = state.offForNs == 0
                                     ? kFirstYieldOffTicks * tickNs
                                     : std::min(2 * state.offForNs, kMaxYieldOffTicks * tickNs);
    return {nowNs + offFor, offFor, true};
}

void NoteSleepCost(std::uint64_t ns, std::uint64_t nowNs) {
    SleepCosts& costs = TheSleepCosts();
    costs.NoteSleep(ns);
    SpinHistory& history = t_history;
    if (history.failedAtNs != 0) {
        history.state = NextSpinState(history.state, SpinEnd::kFailed, nowNs,
                                      nowNs - history.failedAtNs, costs.Budget(), costs.Tick());
        history.failedAtNs = 0;
    }
}

void NoteWakeCost(std::uint64_t ns, int woken) {
    TheSleepCosts().NoteWake(ns / static_cast<std::uint64_t>(std::max(woken, 1)));
}

std::uint64_t SpinBudgetNs() { return TheSleepCosts().Budget() >> t_history.state.shift; }

std::uint64_t SpinPreemptedGapNs() { return TheSleepCosts().Budget(); }

bool SpinMayYield(std::uint64_t nowNs) { return nowNs >= t_history.yields.offUntilNs; }

void NoteYield(bool late, std::uint64_t nowNs) {
    YieldState& yields = t_history.yields;
    // A yield in time after one in time changes nothing.
    if (late || yields.lastLate) {
        yields = NextYieldState(yields, late, nowNs, TheSleepCosts().Tick());
    }
}

void NoteSpinSucceeded() {
    SpinHistory& history = t_history;
    // With no halving to earn back, the clock need not be read.
    if (history.state.shift != 0) {
        history.state = NextSpinState(history.state, SpinEnd::kSucceeded, ClockNs(CLOCK_MONOTONIC),
                                      0, 0, TheSleepCosts().Tick());
    }
    history.failedAtNs = 0;
}

void NoteSpinFailed(std::uint64_t nowNs) { t_history.failedAtNs = nowNs; }

void NoteSpinPreempted(std::uint64_t nowNs) {
    SpinHistory& history = t_history;
    history.state =
        NextSpinState(history.state, SpinEnd::kPreempted, nowNs, 0, 0, TheSleepCosts().Tick());
    history.failedAtNs = 0;
}

}  // namespace linux_layer
