// One thread taking and giving back a lock nobody else wants, as an instance
// of the instance-limit programs does: ObjectLock::Lock(100) and Unlock on a
// named mutex or semaphore, the bare WaitForSingleObject + ReleaseMutex and
// + ReleaseSemaphore pairs, beside a std::mutex pair and the peers a Linux
// program would use for the named kinds: a process-shared robust pthread mutex
// in a MAP_SHARED file (also with the two sequentially consistent stores of
// an ObjectLock's flag) and a POSIX named semaphore.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "framework/object_lock.h"
#include "mechanisms.h"
#include "platform.h"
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

template <typename Release>
void WaitReleasePair(benchmark::State& state, HANDLE object, Release release) {
    for (auto _ : state) {
        if (WaitForSingleObject(object, kCaptureMilliseconds) != WAIT_OBJECT_0 ||
            !release(object)) {
            state.SkipWithError("an uncontended wait was refused");
            break;
        }
    }
    CloseHandle(object);
}

void WaitReleaseNamedMutexPair(benchmark::State& state) {
    WaitReleasePair(state, CreateMutexW(nullptr, FALSE, bench::UniqueName(L"mutex").c_str()),
                    [](HANDLE mutex) { return ReleaseMutex(mutex); });
}

void WaitReleaseNamedSemaphorePair(benchmark::State& state) {
    WaitReleasePair(state, CreateSemaphoreW(nullptr, 3, 3, bench::UniqueName(L"semaphore").c_str()),
                    [](HANDLE semaphore) { return ReleaseSemaphore(semaphore, 1, nullptr); });
}

void StdMutexPair(benchmark::State& state) {
    // The C++ library skips a lock's atomic operations until the process has
    // started a thread; the instance programs have one, and the layer's pair
    // does not skip them.
    std::thread([] {}).join();
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

// With `flagged`, each lock and unlock also stores a flag as ObjectLock does.
void RobustPthreadMutexPair(benchmark::State& state, bool flagged) {
    bench::TeamMapping file;
    pthread_mutex_t& mutex = file.Block().mutex;
    const bench::RobustMutexInit made(mutex);
    std::atomic<BOOL> flag{FALSE};
    for (auto _ : state) {
        const bool locked = bench::LockRobust(mutex);
        if (flagged) flag.store(TRUE);
        if (!locked || pthread_mutex_unlock(&mutex) != 0) {
            state.SkipWithError("an uncontended robust mutex was refused");
            break;
        }
        if (flagged) flag.store(FALSE);
    }
}

void PosixSemaphorePair(benchmark::State& state) {
    char name[bench::kNameLength];
    const bench::NewPosixSemaphore semaphore(name, sizeof name, 3);
    for (auto _ : state) {
        if (!bench::WaitPosix(semaphore.Get()) || sem_post(semaphore.Get()) != 0) {
            state.SkipWithError("an uncontended POSIX semaphore was refused");
            break;
        }
    }
}

BENCHMARK(NamedMutexPair)->Name("uncontended/object_lock_named_mutex");
BENCHMARK(NamedSemaphorePair)->Name("uncontended/object_lock_named_semaphore");
BENCHMARK(WaitReleaseNamedMutexPair)->Name("uncontended/wait_release_named_mutex");
BENCHMARK(WaitReleaseNamedSemaphorePair)->Name("uncontended/wait_release_named_semaphore");
BENCHMARK(StdMutexPair)->Name("uncontended/std_mutex");
BENCHMARK_CAPTURE(RobustPthreadMutexPair, plain, false)->Name("uncontended/robust_pthread_mutex");
BENCHMARK_CAPTURE(RobustPthreadMutexPair, flagged, true)
    ->Name("uncontended/robust_pthread_mutex_flagged");
BENCHMARK(PosixSemaphorePair)->Name("uncontended/sem_open");

}  // namespace
