// Waking sleepers when another process ends. A thread about to sleep on a
// word that a process in another address space must change (an owner's
// release, a holder's give-back) watches that process too: if it ends
// without making the change, every sleeper on the word is woken, re-checks,
// and takes back what the vanished process held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace posix {

class ScopedDeathWatch {
  public:
    // Watches `pid` until destruction. A process that cannot be watched (it has
    // already ended, or the system has no process descriptors) is simply not
    // watched: the caller checks for a vanished holder after starting the
    // watch and before sleeping, so nothing is missed.
    ScopedDeathWatch(pid_t pid, const std::atomic<std::uint32_t>& word);
    ~ScopedDeathWatch();
    ScopedDeathWatch(ScopedDeathWatch&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    ScopedDeathWatch(const ScopedDeathWatch&) = delete;
    ScopedDeathWatch& operator=(const ScopedDeathWatch&) = delete;
    ScopedDeathWatch& operator=(ScopedDeathWatch&&) = delete;

  private:
    std::uint64_t id_ = 0;
};

}  // namespace posix
