// The anchors: the same ring written plainly over what a Linux program would
// use instead of the layer.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>

#include "ring.h"

namespace {

using bench::kRingWorkers;
using bench::NextWorker;

constexpr std::size_t kCacheLine = 64;

std::size_t Index(int worker) { return static_cast<std::size_t>(worker); }

// One word per worker, 1 while it holds the turn, each on its own cache line
// of a MAP_SHARED mapping of a memory file, as words shared between processes
// would be. The futex calls are the shared (not process-private) kind.
class SharedFutexRing {
  public:
    SharedFutexRing() {
        const int fd = memfd_create("layer-bench-futex-ring", MFD_CLOEXEC);
        constexpr std::size_t kSize = kCacheLine * kRingWorkers;
        void* mapping = MAP_FAILED;
        if (fd != -1 && ftruncate(fd, kSize) == 0) {
            mapping = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (mapping == MAP_FAILED) {
            std::perror("cannot map the futex ring");
            std::exit(EXIT_FAILURE);
        }
        close(fd);
        words_ = static_cast<Word*>(mapping);
    }
    ~SharedFutexRing() { munmap(words_, kCacheLine * kRingWorkers); }
    SharedFutexRing(const SharedFutexRing&) = delete;
    SharedFutexRing& operator=(const SharedFutexRing&) = delete;

    void Wait(int worker) {
        std::atomic<std::uint32_t>& word = words_[Index(worker)].value;
        while (word.load(std::memory_order_acquire) == 0) {
            syscall(SYS_futex, &word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
        }
        word.store(0, std::memory_order_relaxed);
    }
    void Pass(int worker) {
        std::atomic<std::uint32_t>& word = words_[Index(NextWorker(worker))].value;
        word.store(1, std::memory_order_release);
        syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }

  private:
    struct alignas(kCacheLine) Word {
        std::atomic<std::uint32_t> value;
    };
    static_assert(sizeof(Word) == kCacheLine);
    Word* words_ = nullptr;
};

class BinarySemaphoreRing {
  public:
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
    void Wait(int worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        turns_[Index(worker)].wait(lock, [&] { return holder_ == worker; });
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
    int holder_ = 0;
};

// A flag per worker on its own cache line, re-read without pause, as the
// lock-flag demo re-reads its flags.
class AtomicSpinRing {
  public:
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
    bench::RegisterRing<SharedFutexRing>("ring/shared_futex") &&
    bench::RegisterRing<BinarySemaphoreRing>("ring/binary_semaphore") &&
    bench::RegisterRing<MutexConditionRing>("ring/mutex_condvar") &&
    bench::RegisterRing<AtomicSpinRing>("ring/atomic_spin");

}  // namespace
