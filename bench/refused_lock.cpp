// How far past its 100 ms a refused ObjectLock::Lock(100) returns, as a
// second copy of the mutex instance program is refused: another handle to the
// named mutex, owned by another thread, holds it throughout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "framework/object_lock.h"
#include "unique_name.h"

namespace {

constexpr DWORD kCaptureMilliseconds = 100;
// Each attempt takes the full 100 ms, so a few give the spread.
constexpr benchmark::IterationCount kAttempts = 15;

using Clock = std::chrono::steady_clock;

void RefusedLock(benchmark::State& state) {
    const std::wstring name = bench::UniqueName(L"held-mutex");
    MutexObject held(FALSE, name.c_str());
    std::binary_semaphore captured{0};
    std::binary_semaphore done{0};
    std::thread holder([&] {
        ObjectLock lock(&held);
        lock.Lock(INFINITE);
        captured.release();
        done.acquire();
    });
    captured.acquire();

    MutexObject refused(FALSE, name.c_str());
    ObjectLock lock(&refused);
    std::vector<double> overshootsMs;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const BOOL got = lock.Lock(kCaptureMilliseconds);
        const std::chrono::duration<double> waited = Clock::now() - start;
        state.SetIterationTime(waited.count());
        if (got) {
            state.SkipWithError("a held mutex was captured");
            break;
        }
        overshootsMs.push_back(waited.count() * 1e3 - kCaptureMilliseconds);
    }
    done.release();
    holder.join();
    if (overshootsMs.empty()) return;

    std::sort(overshootsMs.begin(), overshootsMs.end());
    state.counters["overshoot_min_ms"] = overshootsMs.front();
    state.counters["overshoot_median_ms"] = overshootsMs[overshootsMs.size() / 2];
    state.counters["overshoot_max_ms"] = overshootsMs.back();
    // A negative overshoot would be a wait that ended before its deadline.
    state.counters["early"] = static_cast<double>(
        std::count_if(overshootsMs.begin(), overshootsMs.end(), [](double ms) { return ms < 0; }));
}

BENCHMARK(RefusedLock)
    ->Name("refused_lock_100ms")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kAttempts)
    ->Repetitions(1);

}  // namespace
