// The driver that every turn-passing ring shares: three members pass one turn
// A -> B -> C -> A, as the demos' workers do. A ring mechanism provides
//   Ring(TeamBlock&): in the parent, makes the ring (names, words) for the run;
//                     in a child process, opens the parent's ring;
//   Wait(worker): returns once `worker` holds the turn, and takes it;
//   Pass(worker): hands the turn from `worker` to the next worker;
// and starts with nobody holding the turn: worker 0 passes first. A first
// round before the timed ones keeps the members' start out of the figures.
// Each hand-off is stamped just before the pass, so that its latency is the
// time from the pass to the return of the next worker's wait.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "team.h"

namespace bench {

inline constexpr int kRingWorkers = 3;

inline int NextWorker(int worker) { return (worker + 1) % kRingWorkers; }

template <typename Ring>
void RingMember(Ring& ring, TeamBlock& block, int worker) {
    Tally& tally = block.tallies[static_cast<std::size_t>(worker)];
    auto& ownStamp = block.stamps[static_cast<std::size_t>(worker)].stamp;
    auto& nextStamp = block.stamps[static_cast<std::size_t>(NextWorker(worker))].stamp;
    const std::uint64_t rounds = block.count + 1;
    AwaitStart(block);
    const auto pass = [&] {
        nextStamp.store(NowNs(), std::memory_order_relaxed);
        ring.Pass(worker);
    };
    // Worker 0 passes first and takes the last turn, so that every member makes
    // `rounds` waits; the timed part begins once a whole round has gone by.
    if (worker == 0) pass();
    for (std::uint64_t round = 0; round < rounds; ++round) {
        ring.Wait(worker);
        const std::uint64_t now = NowNs();
        if (round == 0) {
            tally.startNs = now;
            tally.cpuNs = MemberCpuNs(block);
        } else {
            tally.latency.Add(now - ownStamp.load(std::memory_order_relaxed));
        }
        if (worker != 0 || round + 1 < rounds) pass();
    }
    tally.endNs = NowNs();
    tally.cpuNs = MemberCpuNs(block) - tally.cpuNs;
}

template <typename Ring>
void RingLoop(TeamBlock& block, int worker, void* context) {
    if (context != nullptr) {
        RingMember(*static_cast<Ring*>(context), block, worker);
        return;
    }
    Ring own(block);
    RingMember(own, block, worker);
}

template <typename Ring>
void RingBenchmark(benchmark::State& state, const std::string& loop, Across across) {
    TeamMapping mapping;
    mapping.Block().count = static_cast<std::uint64_t>(state.max_iterations);
    Ring ring(mapping.Block());
    if (!RunTeam(mapping, loop.c_str(), kRingWorkers, across, &ring)) {
        state.SkipWithError("a member of the ring failed");
        return;
    }
    // One iteration is one round: three hand-offs.
    ReportTeam(state, mapping.Block(), mapping.Block().count * kRingWorkers);
}

// Registers the ring as ring/<name>, its members threads of this process, and,
// when it can work between processes, as ring_processes/<name> too. Returns
// true, for use in a namespace-scope initialiser.
template <typename Ring>
bool RegisterRing(const char* name, Across widest) {
    const std::string loop = std::string("ring/") + name;
    RegisterMemberLoop(loop.c_str(), RingLoop<Ring>);
    benchmark::RegisterBenchmark(loop.c_str(), [loop](benchmark::State& state) {
        RingBenchmark<Ring>(state, loop, Across::kThreads);
    })->UseManualTime();
    if (widest == Across::kProcesses) {
        benchmark::RegisterBenchmark((std::string("ring_processes/") + name).c_str(),
                                     [loop](benchmark::State& state) {
                                         RingBenchmark<Ring>(state, loop, Across::kProcesses);
                                     })
            ->UseManualTime();
    }
    return true;
}

}  // namespace bench
