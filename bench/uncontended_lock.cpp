// One thread taking and giving back a lock nobody else wants, as an instance
// of the instance-limit programs does: ObjectLock::Lock(100) and Unlock on a
// named mutex or semaphore, the bare WaitForSingleObject + ReleaseMutex pair, beside a std::mutex
// pair and the peers a Linux program would use for the named kinds: a process-shared robust pthread
// mutex in a MAP_SHARED file and a POSIX named semaphore.
#include <benchmark/benchmark.h>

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

void WaitReleaseNamedMutexPair(benchmark::State& state) {
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, bench::UniqueName(L"mutex").c_str());
    for (auto _ : state) {
        if (WaitForSingleObject(mutex, kCaptureMilliseconds) != WAIT_OBJECT_0 ||
            !ReleaseMutex(mutex)) {
            state.SkipWithError("an uncontended wait was refused");
            break;
        }
    }
    CloseHandle(mutex);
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

void RobustPthreadMutexPair(benchmark::State& state) {
    bench::TeamMapping file;
    pthread_mutex_t& mutex = file.Block().mutex;
    const bench::RobustMutexInit made(mutex);
    for (auto _ : state) {
        if (!bench::LockRobust(mutex) || pthread_mutex_unlock(&mutex) != 0) {
            state.SkipWithError("an uncontended robust mutex was refused");
            break;
        }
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
BENCHMARK(StdMutexPair)->Name("uncontended/std_mutex");
BENCHMARK(RobustPthreadMutexPair)->Name("uncontended/robust_pthread_mutex");
BENCHMARK(PosixSemaphorePair)->Name("uncontended/sem_open");

}  // namespace
