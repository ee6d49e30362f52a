// Who sleeps on a named object: a few records in the object's own file, each
// naming one thread asleep on it and since when, for the view of the user's
// objects (object_view.h), which follows wait chains through them. A wait
// writes one only on its way to sleep, once its spin has failed: the
// uncontended and spinning paths never touch them.
//
// A record is three words:
//   claim    free 0; else the wait's claim (its process's holder number and a
//            tag of its own, as an auto-reset event's place holds it) in bits
//            2-31, with kRecorded, or kWriting while the other two are being
//            written;
//   thread   the sleeping thread's id;
//   since    when its sleep began, CLOCK_MONOTONIC milliseconds mod 2^32.
// A wait claims a free record (0 -> claim|kWriting), writes the thread and
// the time, and marks it recorded (-> claim|kRecorded); at its end it frees
// it (-> 0), each step a swap that names its claim. An auto-reset event's
// wait records the claim of its place, and the view believes the record only
// while a place holds that claim. Nobody else frees a live wait's record: a
// process's own last close and exit leave its records to its waits (a wait
// still writing its record at exit would otherwise write its thread into a
// record that another process has claimed since).
// What can happen (common/linux/README.md), and what follows:
// - A process ends at any step: its records stay, marked with its holder
//   number, whose lock the kernel let go of; the view believes no record of a
//   number nobody holds, and whoever takes the number's lock (a process
//   taking the number up at its open, a recovery, and a sleeper that finds
//   every record taken) frees them (ForgetSleepersOf).
// - A process stopped for ever: its records stay, and say truly that its
//   threads wait.
// - fork: the child holds no holder number of its parent's and sleeps on none
//   of its objects (it opens them again); the parent's records are its own.
// - A signal handler that waits while its thread sleeps: a record of its own.
// - Ids that come round: the record names a thread only for the view, which
//   believes it only while the record's holder number is held and the thread
//   is one of a process that has the object open; ownership is never read
//   from it.
// - A record written over by another process of the user: the view says so
//   of one in a form no wait writes, or naming no thread of a holder, and
//   follows none of them. One naming a thread that has ended it leaves out:
//   a process killed mid-wait leaves such records, and the kernel lets go
//   of its number's lock a moment after its end, not at once.
// Past the records, sleepers are not named: an auto-reset event still counts
// them by its places, and a full table is said to be full.
// models/sleeper_records.pml checks the claim, the free and the give-back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "linux/internal/internal_only.h"
#include "linux/internal/shared_region.h"

namespace linux_layer {

// A claim's parts, as sleeper records and an auto-reset event's places hold
// them: its state in bits 0-1, the holder number in bits 2-13, the tag in
// bits 14-31.
inline constexpr std::uint32_t kClaimStates = 3;
inline constexpr int kClaimHolderShift = 2;
inline constexpr int kClaimTagShift = 14;
static_assert(kMaxHolders <= 1 << (kClaimTagShift - kClaimHolderShift),
              "a claim must hold any holder number");

constexpr int ClaimHolder(std::uint32_t claim) {
    return static_cast<int>((claim >> kClaimHolderShift) & (kMaxHolders - 1));
}

// A new claim of holder number `holder`, in state `state`: its tag is this
// process's count of claims (mod 2^18).
std::uint32_t NewClaim(int holder, std::uint32_t state);

// A record's states.
inline constexpr std::uint32_t kRecordFree = 0;
inline constexpr std::uint32_t kRecorded = 1;
inline constexpr std::uint32_t kWriting = 2;

struct SleeperRecord {
    std::atomic<std::uint32_t> claim{0};
    std::atomic<std::uint32_t> thread{0};
    std::atomic<std::uint32_t> since{0};
};

// How many sleepers an object's file names.
inline constexpr std::size_t kNamedSleepers = 32;

// On a cache line of its own, away from the words that waits spin on.
struct alignas(64) SleeperRecords {
    SleeperRecord records[kNamedSleepers];
};

// The record of this thread's sleep on a named object, from its making (on
// the path about to sleep) to its end. Records nothing for an unnamed object
// (`region` null) or while every record is a live sleeper's.
class RecordedSleep {
  public:
    // A record among `records`, of a claim of its own.
    RecordedSleep(SleeperRecords& records, SharedRegion* region);
    // A record of `claim`, the claim of an auto-reset event's place.
    RecordedSleep(SleeperRecords& records, SharedRegion* region, std::uint32_t claim);
    ~RecordedSleep();
    RecordedSleep(const RecordedSleep&) = delete;
    RecordedSleep& operator=(const RecordedSleep&) = delete;

  private:
    SleeperRecord* record_ = nullptr;
    std::uint32_t claim_ = 0;  // as recorded
};

// Frees every record of holder number `holder`, which has gone (the caller
// holds its number's lock); nothing when it is this process's own number,
// given back at its last close or exit. Never waits.
void ForgetSleepersOf(SleeperRecords& records, int holder);

// The give-back of a kind whose holders leave nothing but their records
// (RegionCallbacks::releaseHolder), for a state with its records in `sleepers`.
template <typename State>
bool ForgetSleepersOfHolder(State& state, int holder, const Deadline&) {
    ForgetSleepersOf(state.sleepers, holder);
    return true;
}

// The milliseconds of CLOCK_MONOTONIC mod 2^32, as a record's `since` holds them.
std::uint32_t SleeperClock();

namespace view {

// A record in use as a copy of the file holds it, unchecked.
struct SleeperRecordCopy {
    std::size_t index = 0;  // its place among the records
    std::uint32_t claim = 0;
    pid_t thread = 0;
    std::uint32_t since = 0;
};

// The records in use in `records`.
std::vector<SleeperRecordCopy> RecordsInUse(const SleeperRecords& records);

}  // namespace view

}  // namespace linux_layer
