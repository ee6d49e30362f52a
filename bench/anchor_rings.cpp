// The anchors: the same ring written plainly over what a Linux program would
// use instead of the layer.
#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>

#include "linux/internal/futex.h"
#include "ring.h"
#include "shared_futex.h"

namespace {

using bench::Across;
using bench::kRingWorkers;
using bench::NextWorker;
using bench::TeamBlock;

constexpr std::size_t kCacheLine = 64;

std::size_t Index(int worker) { return static_cast<std::size_t>(worker); }

// One word per worker, 1 while it holds the turn, each on its own cache line
// of the team's MAP_SHARED file mapping. The futex calls are the shared (not
// process-private) kind, and every pass wakes: the ring never spins.
class SpinlessFutexRing {
  public:
    explicit SpinlessFutexRing(TeamBlock& block) : block_(block) {}

    void Wait(int worker) {
        std::atomic<std::uint32_t>& word = block_.words[Index(worker)].word;
        while (word.load(std::memory_order_acquire) == 0) bench::SharedFutexWait(word, 0);
        word.store(0, std::memory_order_relaxed);
    }
    void Pass(int worker) {
        std::atomic<std::uint32_t>& word = block_.words[Index(NextWorker(worker))].word;
        word.store(1, std::memory_order_release);
        bench::SharedFutexWake(word, 1);
    }

  private:
    TeamBlock& block_;
};

// The fair anchor of the event ring, as a plain Linux program would write it:
// the same shared words, a bounded spin of its own (kSpinReads reads, yielding
// every kReadsPerYield) that owes nothing to the layer, then a mark a waiter
// sets before it sleeps, so that a pass makes the wake call only when someone
// may sleep.
class FairFutexRing {
  public:
    explicit FairFutexRing(TeamBlock& block) : block_(block) {}

    void Wait(int worker) {
        std::atomic<std::uint32_t>& word = block_.words[Index(worker)].word;
        if (!Spin(word)) {
            for (std::uint32_t seen = word.load(std::memory_order_acquire); (seen & kTurn) == 0;
                 seen = word.load(std::memory_order_acquire)) {
                if (seen == 0 &&
                    !word.compare_exchange_weak(seen, kSleeper, std::memory_order_acquire)) {
                    continue;
                }
                bench::SharedFutexWait(word, kSleeper);
            }
        }
        word.store(0, std::memory_order_relaxed);
    }
    void Pass(int worker) {
        std::atomic<std::uint32_t>& word = block_.words[Index(NextWorker(worker))].word;
        if (word.exchange(kTurn, std::memory_order_release) == kSleeper) {
            bench::SharedFutexWake(word, 1);
        }
    }

  private:
    static constexpr std::uint32_t kTurn = 1;
    static constexpr std::uint32_t kSleeper = 2;
    static constexpr int kSpinReads = 400;
    static constexpr int kReadsPerYield = 32;

    static bool Spin(const std::atomic<std::uint32_t>& word) {
        for (int read = 1; read <= kSpinReads; ++read) {
            if (word.load(std::memory_order_acquire) != 0) return true;
            if (read % kReadsPerYield == 0) {
                sched_yield();
            } else {
                linux_layer::CpuRelax();
            }
        }
        return false;
    }

    TeamBlock& block_;
};

class BinarySemaphoreRing {
  public:
    explicit BinarySemaphoreRing(TeamBlock&) {}
    void Wait(int worker) { slots_[Index(worker)].semaphore.acquire(); }
    void Pass(int worker) { slots_[Index(NextWorker(worker))].semaphore.release(); }

  private:
    struct alignas(kCacheLine) Slot {
        std::binary_semaphore semaphore{0};
    };
    std::array<Slot, kRingWorkers> slots_;
};

class MutexConditionRing {
  public:
    explicit MutexConditionRing(TeamBlock&) {}
    void Wait(int worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        turns_[Index(worker)].wait(lock, [&] { return holder_ == worker; });
        holder_ = -1;
    }
    void Pass(int worker) {
        const int next = NextWorker(worker);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holder_ = next;
        }
        turns_[Index(next)].notify_one();
    }

  private:
    std::mutex mutex_;
    std::array<std::condition_variable, kRingWorkers> turns_;
    int holder_ = -1;
};

// A flag per worker on its own cache line, re-read without pause, as the
// lock-flag demo re-reads its flags.
class AtomicSpinRing {
  public:
    explicit AtomicSpinRing(TeamBlock&) {}
    void Wait(int worker) {
        std::atomic<bool>& mine = flags_[Index(worker)].mine;
        while (!mine.load(std::memory_order_acquire)) {
        }
        mine.store(false, std::memory_order_relaxed);
    }
    void Pass(int worker) {
        flags_[Index(NextWorker(worker))].mine.store(true, std::memory_order_release);
    }

  private:
    struct alignas(kCacheLine) Flag {
        std::atomic<bool> mine{false};
    };
    std::array<Flag, kRingWorkers> flags_;
};

[[maybe_unused]] const bool kRegistered =
    bench::RegisterRing<FairFutexRing>("fair_futex", Across::kProcesses) &&
    bench::RegisterRing<SpinlessFutexRing>("spinless_futex", Across::kProcesses) &&
    bench::RegisterRing<BinarySemaphoreRing>("binary_semaphore", Across::kThreads) &&
    bench::RegisterRing<MutexConditionRing>("mutex_condvar", Across::kThreads) &&
    bench::RegisterRing<AtomicSpinRing>("atomic_spin", Across::kThreads);

}  // namespace
