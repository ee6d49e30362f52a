// A semaphore's shared state and the words of its tokens (semaphores.cpp
// tells the protocol).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "linux/internal/hand_off.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/robust_mutex.h"
#include "linux/internal/shared_region.h"
#include "linux/internal/sleeper_records.h"
#include "linux/semaphores.h"

namespace linux_layer {

// A token's word: what the unit is (its code, the low bits), whether a
// release under the release lock has set it aside (kReserved), and, in the
// top bits, how many times the word has been freed or changed under the lock
// (round after 2^18). A word that comes back to what it was has passed
// through one of those, since a taken or absent unit changes only by being
// freed or reserved: two looks that find every word as it was know that
// nothing changed in between. A take counts nothing, so that it stays one
// addition away from the free word it replaces.
inline constexpr std::uint32_t kAbsent = 0;
inline constexpr std::uint32_t kFree = 1;
inline constexpr std::uint32_t kTakenBase = 2;
inline constexpr std::uint32_t kCodeMask = (1u << 13) - 1;
inline constexpr std::uint32_t kReserved = 1u << 13;
inline constexpr std::uint32_t kLowMask = kCodeMask | kReserved;
inline constexpr std::uint32_t kChangeUnit = kLowMask + 1;
static_assert(kTakenBase + kMaxHolders <= kCodeMask, "every holder's code fits the code bits");

// A named semaphore's file holds the tokens up to its maximum only
// (TokensInFile), so nothing past them is touched; the holder records follow.
struct SemaphoreState {
    std::atomic<std::uint32_t> givebacks{0};
    std::uint32_t maximum = 0;
    std::atomic<std::uint32_t> lockStyle{1};
    pthread_mutex_t releaseLock;
    // Its sleepers, and whether units go to them (hand_off.h), apart from the
    // words that every take and give-back writes.
    alignas(64) HandOffWords handOff;
    // Who sleeps, for the view (sleeper_records.h), on lines of their own;
    // before the tokens, which the file holds only up to the maximum.
    SleeperRecords sleepers;
    alignas(64) std::atomic<std::uint32_t> tokens[kSemaphoreMaximumLimit];
};

inline std::uint32_t Code(std::uint32_t word) { return word & kCodeMask; }
inline bool IsReserved(std::uint32_t word) { return (word & kReserved) != 0; }
// The code with the reservation bit: what a word is, whatever its changes.
inline std::uint32_t Plain(std::uint32_t word) { return word & kLowMask; }
// The word that follows `word` when it is freed or changed under the lock to
// `plain` (a code, with kReserved for a reservation): one change more.
inline std::uint32_t Next(std::uint32_t word, std::uint32_t plain) {
    return (word | kLowMask) + 1 + plain;
}
// The word of a unit taken by `code` from the free word `word`.
inline std::uint32_t Taken(std::uint32_t word, std::uint32_t code) { return word - kFree + code; }

inline std::uint32_t TakerCode(int holder) {
    assert(holder >= 0 && holder <= kMaxHolders);
    return kTakenBase + static_cast<std::uint32_t>(holder);
}

// The number of tokens to look at: a garbled maximum in a shared file must not
// send a loop past the tokens.
inline std::uint32_t Units(const SemaphoreState& semaphore) {
    return std::min<std::uint32_t>(semaphore.maximum, kSemaphoreMaximumLimit);
}

// How much of a state with `maximum` units a named semaphore's file holds.
inline constexpr std::size_t StateSizeInFile(std::uint32_t maximum) {
    return offsetof(SemaphoreState, tokens) + maximum * sizeof(std::atomic<std::uint32_t>);
}
// The same for a state found in a file, by the maximum it gives.
inline std::size_t TokensInFile(const SemaphoreState& semaphore) {
    return StateSizeInFile(Units(semaphore));
}
// A maximum written over by hand sends the loops (which Units bounds) past
// the file's tokens, but no further than the holder records that follow them,
// so never out of the mapping; the slow paths then tell the state's size
// changed (SharedRegion::EndIfOverwritten).
static_assert(kMaxHolders * sizeof(pid_t) >= sizeof(SemaphoreState::tokens),
              "the holder records cover the tokens past any maximum");

// Puts back every reservation: those of a releaser that died holding the
// release lock, before the next holder of the lock goes on. What it had
// already freed stays freed: a release cut short by a death is partly done.
inline void UndoReservations(SemaphoreState& semaphore) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        const std::uint32_t word = semaphore.tokens[i].load();
        if (IsReserved(word)) semaphore.tokens[i].store(Next(word, Code(word)));
    }
}

// The release lock, for the caller's own release (which waits for it) or for
// a recovery (which gives up at a deadline).
class ReleaseSection : public RobustSection {
  public:
    explicit ReleaseSection(SemaphoreState& semaphore)
        : RobustSection(semaphore.releaseLock, [&] { UndoReservations(semaphore); }) {}
    ReleaseSection(SemaphoreState& semaphore, const Deadline& deadline)
        : RobustSection(
              semaphore.releaseLock, [&] { UndoReservations(semaphore); }, deadline) {}
};

// Gives back `units` units under the release lock, as a release that asks for
// the count before it, gives back several units or has no unit of its own to
// give back does (semaphore_release.cpp); `mine` is the caller's taker code.
// False, changing nothing, when the count would pass the maximum; else true,
// with the count just before in `previous` when not null. A release that gives
// back a unit the caller did not take clears lockStyle.
bool ReleaseUnderLock(SemaphoreState& semaphore, std::uint32_t mine, std::uint32_t units,
                      LONG* previous);

}  // namespace linux_layer
