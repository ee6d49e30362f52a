// The driver that every turn-passing ring shares: three threads pass one turn
// A -> B -> C -> A, as the demos' workers do. A ring mechanism provides
//   Wait(worker): returns once `worker` holds the turn, and takes it;
//   Pass(worker): hands the turn from `worker` to the next worker;
// and starts with the turn held by worker 0. Worker 0 is the benchmark's own
// thread, and one iteration is one round of three hand-offs; a first round
// before the timed ones keeps the threads' start out of the figures.
#pragma once

#include <benchmark/benchmark.h>

#include <thread>

namespace bench {

inline constexpr int kRingWorkers = 3;

inline int NextWorker(int worker) { return (worker + 1) % kRingWorkers; }

template <typename Ring>
void HandOffRing(benchmark::State& state) {
    Ring ring;
    const benchmark::IterationCount rounds = state.max_iterations + 1;
    auto work = [&ring, rounds](int worker) {
        for (benchmark::IterationCount round = 0; round < rounds; ++round) {
            ring.Wait(worker);
            ring.Pass(worker);
        }
    };
    std::thread b(work, 1);
    std::thread c(work, 2);
    ring.Pass(0);
    ring.Wait(0);
    for (auto _ : state) {
        ring.Pass(0);
        ring.Wait(0);
    }
    b.join();
    c.join();
    // Seconds per hand-off over the real time of the timed loop.
    state.counters["per_handoff"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kRingWorkers),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Registers the ring under `name`, timed in real time since its threads block.
// Returns true, for use in a namespace-scope initialiser.
template <typename Ring>
bool RegisterRing(const char* name) {
    benchmark::RegisterBenchmark(name, HandOffRing<Ring>)->UseRealTime();
    return true;
}

}  // namespace bench
