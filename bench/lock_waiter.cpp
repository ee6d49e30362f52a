// A waiter behind a holder that loops: one thread takes a lock, holds it a
// while and gives it back, again at once, over and over; another now and then
// wants the same lock. The waiter's latency is the time each of its waits
// takes; the holder's loops show what the lock costs the thread that has it
// most. The layer's mutex (named and not), its named semaphore of one unit
// and its auto-reset event used as a lock, beside what a Linux program would
// use instead: a robust pthread mutex, std::mutex, a sem_t, a FIFO ticket lock
// (which lets the waiter in at the first release) and the layer's critical
// section. The holds are a table, so that longer ones can be set beside it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "mechanisms.h"
#include "platform.h"
#include "shared_futex.h"
#include "team.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::TeamBlock;

// Member 0 holds; member 1 waits.
constexpr int kHolder = 0;
constexpr int kMembers = 2;
// How long the waiter stays away between its waits: long beside the hold, so
// that it comes while the holder holds.
constexpr long kWaiterAwayNs = 50'000;

// A kind of lock: built once by the parent for both threads, with
// Acquire() and Release() that say whether they worked.
class LayerHandle {
  public:
    explicit LayerHandle(HANDLE handle) : handle_(handle) {}
    ~LayerHandle() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    LayerHandle(const LayerHandle&) = delete;
    LayerHandle& operator=(const LayerHandle&) = delete;
    bool Acquire() {
        return handle_ != nullptr && WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0;
    }

  protected:
    HANDLE handle_;
};

template <bool kNamed>
struct LayerMutex : LayerHandle {
    LayerMutex()
        : LayerHandle(CreateMutexW(nullptr, FALSE,
                                   kNamed ? bench::UniqueName(L"mutex").c_str() : nullptr)) {}
    bool Release() { return ReleaseMutex(handle_) != FALSE; }
};

struct LayerSemaphore : LayerHandle {
    LayerSemaphore()
        : LayerHandle(CreateSemaphoreW(nullptr, 1, 1, bench::UniqueName(L"semaphore").c_str())) {}
    bool Release() { return ReleaseSemaphore(handle_, 1, nullptr) != FALSE; }
};

// Signalled while free; a wait takes it and resets it.
struct LayerAutoResetEvent : LayerHandle {
    LayerAutoResetEvent()
        : LayerHandle(CreateEventW(nullptr, FALSE, TRUE, bench::UniqueName(L"event").c_str())) {}
    bool Release() { return SetEvent(handle_) != FALSE; }
};

struct LayerCriticalSection {
    LayerCriticalSection() { InitializeCriticalSection(&section); }
    ~LayerCriticalSection() { DeleteCriticalSection(&section); }
    LayerCriticalSection(const LayerCriticalSection&) = delete;
    LayerCriticalSection& operator=(const LayerCriticalSection&) = delete;
    bool Acquire() {
        EnterCriticalSection(&section);
        return true;
    }
    bool Release() {
        LeaveCriticalSection(&section);
        return true;
    }
    CRITICAL_SECTION section{};
};

struct RobustPthreadMutex {
    RobustPthreadMutex() : init(mutex) {}
    bool Acquire() { return bench::LockRobust(mutex); }
    bool Release() { return pthread_mutex_unlock(&mutex) == 0; }
    pthread_mutex_t mutex{};
    bench::RobustMutexInit init;
};

struct StdMutex {
    bool Acquire() {
        mutex.lock();
        return true;
    }
    bool Release() {
        mutex.unlock();
        return true;
    }
    std::mutex mutex;
};

struct PosixSemaphore {
    PosixSemaphore() { sem_init(&semaphore, 0, 1); }
    ~PosixSemaphore() { sem_destroy(&semaphore); }
    PosixSemaphore(const PosixSemaphore&) = delete;
    PosixSemaphore& operator=(const PosixSemaphore&) = delete;
    bool Acquire() { return bench::WaitPosix(&semaphore); }
    bool Release() { return sem_post(&semaphore) == 0; }
    sem_t semaphore{};
};

// Served in the order of the tickets drawn: a release lets in the oldest
// waiter, never the holder that comes straight back. Waiters sleep on the
// served number; a release wakes them only when one may sleep.
struct TicketLock {
    bool Acquire() {
        const std::uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
        for (std::uint32_t now = served.load(std::memory_order_acquire); now != mine;
             now = served.load(std::memory_order_acquire)) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (served.load(std::memory_order_seq_cst) == now) bench::SharedFutexWait(served, now);
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
        return true;
    }
    bool Release() {
        served.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) != 0)
            bench::SharedFutexWake(served, INT32_MAX);
        return true;
    }
    alignas(64) std::atomic<std::uint32_t> next{0};
    alignas(64) std::atomic<std::uint32_t> served{0};
    std::atomic<std::uint32_t> sleepers{0};
};

void BusyFor(std::uint64_t ns) {
    const std::uint64_t start = bench::NowNs();
    while (bench::NowNs() - start < ns) {
    }
}

// What the two threads share besides the lock.
template <typename Kind>
struct Run {
    Kind lock;
    std::uint64_t holdNs = 0;
    std::atomic<bool> stop{false};
};

template <typename Kind>
void HolderLoop(Run<Kind>& run, TeamBlock& block, bench::Tally& tally) {
    for (; !run.stop.load(std::memory_order_relaxed); ++tally.operations) {
        if (!run.lock.Acquire()) {
            MemberFailed(block);
            return;
        }
        BusyFor(run.holdNs);
        if (!run.lock.Release()) {
            MemberFailed(block);
            return;
        }
    }
}

template <typename Kind>
void WaiterLoop(Run<Kind>& run, TeamBlock& block, bench::Tally& tally) {
    const timespec away{0, kWaiterAwayNs};
    for (; tally.operations < block.count; ++tally.operations) {
        nanosleep(&away, nullptr);
        const std::uint64_t asked = bench::NowNs();
        if (!run.lock.Acquire()) {
            MemberFailed(block);
            break;
        }
        tally.latency.Add(bench::NowNs() - asked);
        if (!run.lock.Release()) {
            MemberFailed(block);
            break;
        }
    }
    run.stop.store(true, std::memory_order_relaxed);
}

template <typename Kind>
void Member(TeamBlock& block, int member, void* context) {
    auto& run = *static_cast<Run<Kind>*>(context);
    bench::Tally& tally = block.tallies[static_cast<std::size_t>(member)];
    bench::AwaitStart(block);
    tally.cpuNs = bench::MemberCpuNs(block);
    tally.startNs = bench::NowNs();
    if (member == kHolder) {
        HolderLoop(run, block, tally);
    } else {
        WaiterLoop(run, block, tally);
    }
    tally.endNs = bench::NowNs();
    tally.cpuNs = bench::MemberCpuNs(block) - tally.cpuNs;
}

// The holds measured; each is a benchmark of its own, .../hold_<n>us.
constexpr std::uint64_t kHoldsNs[] = {2'000};

template <typename Kind>
bool RegisterLockWaiter(const char* name) {
    const std::string loop = std::string("lock_waiter/") + name;
    bench::RegisterMemberLoop(loop.c_str(), Member<Kind>);
    for (const std::uint64_t holdNs : kHoldsNs) {
        const std::string title = loop + "/hold_" + std::to_string(holdNs / 1000) + "us";
        benchmark::RegisterBenchmark(title.c_str(), [loop, holdNs](benchmark::State& state) {
            bench::TeamMapping mapping;
            TeamBlock& block = mapping.Block();
            block.count = static_cast<std::uint64_t>(state.max_iterations);
            Run<Kind> run;
            run.holdNs = holdNs;
            if (!RunTeam(mapping, loop.c_str(), kMembers, Across::kThreads, &run)) {
                state.SkipWithError("a lock was refused");
                return;
            }
            bench::ReportTeam(state, block, block.count);
            const bench::Tally& holder = block.tallies[kHolder];
            state.counters["holder_ns"] =
                static_cast<double>(holder.endNs - holder.startNs) /
                static_cast<double>(std::max<std::uint64_t>(holder.operations, 1));
        })->UseManualTime();
    }
    return true;
}

[[maybe_unused]] const bool kRegistered =
    RegisterLockWaiter<LayerMutex<true>>("named_mutex") &&
    RegisterLockWaiter<LayerMutex<false>>("unnamed_mutex") &&
    RegisterLockWaiter<LayerSemaphore>("named_semaphore_1") &&
    RegisterLockWaiter<LayerAutoResetEvent>("auto_reset_event") &&
    RegisterLockWaiter<LayerCriticalSection>("critical_section") &&
    RegisterLockWaiter<RobustPthreadMutex>("robust_pthread_mutex") &&
    RegisterLockWaiter<StdMutex>("std_mutex") && RegisterLockWaiter<PosixSemaphore>("sem_t") &&
    RegisterLockWaiter<TicketLock>("ticket_lock");

}  // namespace
