// One thread taking and giving back a lock nobody else wants, as an instance
// of the instance-limit programs does: ObjectLock::Lock(100) and Unlock on a
// named mutex or semaphore, beside a std::mutex pair.
#include <benchmark/benchmark.h>

#include <mutex>

#include "framework/object_lock.h"
#include "unique_name.h"

namespace {

constexpr DWORD kCaptureMilliseconds = 100;

template <typename Guarded>
void ObjectLockPair(benchmark::State& state, Guarded& guarded) {
    ObjectLock lock(&guarded);
    for (auto _ : state) {
        if (!lock.Lock(kCaptureMilliseconds) || !lock.Unlock()) {
            state.SkipWithError("an uncontended lock was refused");
            break;
        }
    }
}

void NamedMutexPair(benchmark::State& state) {
    MutexObject guarded(FALSE, bench::UniqueName(L"mutex").c_str());
    ObjectLockPair(state, guarded);
}

void NamedSemaphorePair(benchmark::State& state) {
    // Three counts, as the semaphore instance program has.
    SemaphoreObject guarded(3, 3, bench::UniqueName(L"semaphore").c_str());
    ObjectLockPair(state, guarded);
}

void StdMutexPair(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

BENCHMARK(NamedMutexPair)->Name("uncontended/object_lock_named_mutex");
BENCHMARK(NamedSemaphorePair)->Name("uncontended/object_lock_named_semaphore");
BENCHMARK(StdMutexPair)->Name("uncontended/std_mutex");

}  // namespace
