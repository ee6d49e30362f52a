// A FIFO ticket lock in memory that processes may share: each acquire draws
// the next number and waits until that number is served, so a release lets
// in the oldest waiter, never a holder that comes straight back. Waiters
// sleep on the served number at once (a spin would only help where the next
// in line has a processor of its own); a release wakes them only when one
// may sleep.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "shared_futex.h"

namespace bench {

struct TicketLock {
    void Acquire() {
        const std::uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
        for (std::uint32_t now = served.load(std::memory_order_acquire); now != mine;
             now = served.load(std::memory_order_acquire)) {
            sleepers.fetch_add(1, std::memory_order_seq_cst);
            if (served.load(std::memory_order_seq_cst) == now) SharedFutexWait(served, now);
            sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    void Release() {
        served.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) != 0) SharedFutexWake(served, INT_MAX);
    }

    alignas(64) std::atomic<std::uint32_t> next{0};
    alignas(64) std::atomic<std::uint32_t> served{0};
    std::atomic<std::uint32_t> sleepers{0};
};

}  // namespace bench
