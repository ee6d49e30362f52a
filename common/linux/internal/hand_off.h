// Handing a barging lock's releases to its sleepers once one of them starves.
//
// A lock that a release leaves free for whoever comes first (the layer's
// mutex, a robust pthread mutex underneath) passes quickly between running
// threads, but a sleeper woken by a release finds it taken again by a holder
// that came straight back, sleeps again, and can stay out for as long as that
// holder loops. So beside the lock, in memory that processes may share, every
// waiter that goes to sleep counts itself, with the time at which it will
// have waited kStarvingAfterNs; from the earliest such time the hand-off
// stands:
// - a waiter that is not counted does not take the lock by barging (a holder
//   coming straight back included); one that took it in the instant before
//   it saw the hand-off gives it back at once; it counts itself instead;
// - a counted waiter that has not starved yet holds off until a counted
//   waiter has taken the lock since it counted itself (the sleeper that the
//   last release woke), then sleeps on the lock behind the sleepers already
//   there;
// so each release goes to a sleeper, in the order the kernel wakes them (the
// order they fell asleep). The hand-off ends when the first waiter that came
// after it began has the lock before it starves (the sleepers from before
// have had it, and the queue moves quickly), or when no waiter is left. No wait lasts much more
// than kStarvingAfterNs plus the holds of the sleepers ahead of it, while a lock that no one waits
// on for long barges as before. The time is written before the sleep, so that the hand-off begins
// at its time even when the starving sleeper cannot run then (one processor, taken by the holder
// that loops): the holder meets it at its next wait and gives way.
//
// A waiter that may barge reads only a mark that the hand-off stands, never
// the clock: the mark is set by whoever finds the time has come: a counted
// waiter, which has the clock at hand, or a releaser while waiters are
// counted, which looks at the clock when its release will wake a sleeper
// (it makes a system call anyway) and otherwise about every kLookEveryNs of
// its own time. One that finds the mark checks it against the clock before
// it gives way.
//
// The counts forget a waiter that stops renewing: the clock is cut into
// buckets of kBucketNs, the word counts the waiters of the newest bucket and
// of the one before, and a counted waiter counts itself again in each new
// bucket (it wakes every kRenewNs to do so). A waiter counts as long as it
// is in one of the two newest buckets of the clock, and the hand-off stands
// only while some waiter counts. What that gives each life event of a
// counted waiter:
// - it obtains the lock, or its wait reaches its own limit: it takes itself
//   off the counts it is in (Leave); the last one off ends the hand-off;
// - it ends (returns, is killed, calls exec) or is stopped for ever: nobody
//   counts it again, and within two buckets it no longer counts. Until then
//   a hand-off it alone keeps standing holds a newcomer off until the
//   newcomer starves (kStarvingAfterNs), never longer;
// - a stopped one that goes on after its buckets passed counts itself again
//   at its next renewal; one that takes itself off counts that no longer
//   hold it can end a hand-off early: the order suffers for a while, never
//   the lock;
// - it forks: the child's only thread is not waiting; the parent goes on;
// - nothing in the words names a thread or a process, so no id comes round;
//   the clock's fields come round (buckets every 11 minutes, the start
//   every 71) and compare as signed differences, so a word left for that
//   long reads as ended, or at worst as one more bucket's count;
// - a process whose clock differs (another time namespace) reads the other's
//   buckets as ended: the order suffers, never the lock.
// A releaser that ends between its release and its wait changes nothing
// here: the words and the lock are apart. Holding off is a sleep with a
// bound (the waiter's starving time, the wait's own limit), never a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "linux/internal/deadline.h"
#include "linux/internal/futex.h"
#include "linux/internal/internal_only.h"

namespace linux_layer {

// How long a waiter may wait before the lock's releases go to its sleepers.
inline constexpr std::uint64_t kStarvingAfterNs = 1'000'000;
// The counts' buckets, and how often a counted waiter counts itself again
// (at least once a bucket).
inline constexpr std::uint64_t kBucketNs = 20'000'000;
inline constexpr std::uint64_t kRenewNs = 10'000'000;

// The words beside the lock, zero when nobody waits. The state is one 64-bit
// word, lock-free in memory that processes share.
struct HandOffWords {
    // The counts, their bucket, and when the hand-off stands from.
    std::atomic<std::uint64_t> state{0};
    // The counted takes of the lock (from bit 1), and in bit 0 whether a
    // waiter holds off on this word until the next.
    std::atomic<std::uint32_t> takes{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// How often a thread's releases look at the clock to mark a hand-off, in
// its own time: often enough that a hand-off is marked soon after it comes,
// seldom enough that a thread releasing in a tight loop does not pay for the
// clock on every release.
inline constexpr std::uint64_t kLookEveryNs = 10'000;

// Whether this release should look at the clock (ReleaseClock).
bool TimeToLook();
// The clock, read for a release; paces the thread's next looks.
std::uint64_t ReleaseClock();

class HandOff {
  public:
    // What one wait knows of itself.
    struct Waiter {
        std::uint64_t sinceNs = 0;
        bool counted = false;
        // The bucket it last counted itself in, and whether it also counted
        // itself in the one before.
        std::uint32_t bucket = 0;
        bool twice = false;
        // The takes when it counted itself.
        std::uint32_t takes = 0;
    };

    HandOff(HandOffWords& words, FutexScope scope) : words_(words), scope_(scope) {}

    // Whether no waiter is counted: one load and no clock.
    static bool Idle(const HandOffWords& words) {
        return (words.state.load(std::memory_order_relaxed) & kCountsMask) == 0;
    }

    // Whether the hand-off is marked as standing, for a waiter that may
    // barge: one load and no clock.
    static bool Marked(const HandOffWords& words) {
        return (words.state.load(std::memory_order_relaxed) & kMark) != 0;
    }

    // Whether the hand-off stands at `nowNs`: a waiter that is not counted
    // must not take the lock then. A mark that the clock does not bear out
    // (its waiters are forgotten, or it ended) is taken off.
    bool Stands(std::uint64_t nowNs);

    // For a releaser that will wake a sleeper: marks the hand-off if it
    // stands at `nowNs`.
    void MarkIfStanding(std::uint64_t nowNs);

    // Counts a waiter that waits since `waiter.sinceNs` and is about to sleep.
    void Count(Waiter& waiter, std::uint64_t nowNs);

    // For a counted waiter, at least every kRenewNs while it waits: counts it
    // in the bucket of `nowNs`, and brings the hand-off's start forward to
    // its own starving time.
    void Renew(Waiter& waiter, std::uint64_t nowNs);

    // Whether a counted waiter may sleep on the lock (else it holds off): it
    // has starved, a counted waiter took the lock since it counted itself, or
    // the hand-off does not stand.
    bool MayQueue(const Waiter& waiter, std::uint64_t nowNs);

    // Sleeps until a counted waiter takes the lock, the waiter starves, or
    // `deadline` comes.
    void HoldOff(const Waiter& waiter, const Deadline& deadline);

    // Takes a counted waiter off the counts: it obtained the lock (`took`)
    // or gave up.
    void Leave(const Waiter& waiter, bool took, std::uint64_t nowNs);

  private:
    static constexpr std::uint64_t kCountsMask = 0xFFFF;
    static constexpr std::uint64_t kMark = std::uint64_t{1} << 31;

    std::uint64_t Counted(const Waiter& waiter, std::uint64_t nowNs);

    HandOffWords& words_;
    FutexScope scope_;
};

}  // namespace linux_layer
