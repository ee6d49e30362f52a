// The event protocol.
//
// The event's state is one word, plus, for auto reset, a table of sleeper
// places. Bit 0 of the word, kSignalled, says the event is signalled; the
// other bits depend on the mode.
//
// Manual reset: bit 1, kSleepers, says someone may be asleep on the word (set
// by a waiter before it sleeps); bits 2-31 count the sets (mod 2^30). A set
// moves the counter, sets kSignalled and, when kSleepers was set, clears it
// and wakes every sleeper. A waiter remembers the counter when it starts; if
// the counter moved, a set released it even if a reset followed at once. A
// reset clears kSignalled only.
//
// Auto reset: a set hands its release to one waiting thread, through that
// thread's place, or with none waiting signals the event. Bit 1 of the word,
// kMaybeSleepers, says a place may be waiting; bits 2-31 count announcements
// (mod 2^30). A place (one 32-bit word) is
//   free      0;
//   waiting   the claim of one wait: its holder number (the process's, 0 for
//             an unnamed event) and a tag of its own (the process's count of
//             claims, mod 2^18), which the wait alone knows;
//   granted   the same claim, handed a set's release that its wait has not
//             taken yet.
// Every change of a place is one compare-and-swap that names the claim, so
// whoever finds a place knows exactly whose it is and whether a release is in
// it, whatever step its process died at.
//   A waiter first tries to take kSignalled (clearing it), spinning a while
//   unless its deadline has come; a 0 ms wait does not spin and goes no
//   further. Else it claims the lowest free place (free -> waiting), raises
//   placesUsed past it, records its claim and thread for the view
//   (sleeper_records.h; no step of this protocol reads the record), and
//   announces itself: sets kMaybeSleepers and moves the counter, only while
//   kSignalled is clear.
//   Finding the event signalled there instead, it gives its place up (waiting
//   -> free) and starts again; a place granted meanwhile holds this wait's
//   release, which it takes (the signal stays for another). Announced, it
//   sleeps on its place, and takes its release (granted -> free) once there is
//   one. At its deadline it gives its place up (waiting -> free), unless the
//   place was granted, which it takes.
//   With every place taken (900), a further waiter looks again every
//   millisecond without a place, for kSignalled only.
//   A set: with kSignalled set, nothing (the event holds one release). With
//   kMaybeSleepers clear, it sets kSignalled. Else it grants the first waiting
//   place from where the last grant left off (waiting -> granted) and wakes
//   that place's sleeper; finding none, it clears kMaybeSleepers and sets
//   kSignalled in one swap of the word as it read it before the search, which
//   fails if a waiter announced itself meanwhile: it searches again.
//   A reset clears kSignalled only; a granted place's release is its wait's.
// What holds: kSignalled is never set while an announced place waits (a
// waiter announces only while it is clear; it is set only while
// kMaybeSleepers is clear, which no announcement since the last search has
// set, or by a search that saw every announcement before it), so a set that
// finds a thread waiting hands it the release, and two sets with one sleeper
// release it and leave one signal, which a reset takes back. A release goes
// to a thread that waited at the set: never to a wait that began after it
// (the setter's own wait included), never to a thread already released.
// Grants go round the places in use, from where the last one left off, so
// a waiting thread is passed over by fewer grants than there are places.
// No wake-up is lost: a sleeper sleeps on its place's value as it claimed it,
// which the set changes before its wake; a set that signals changes the word,
// which a waiter about to announce reads in the same swap. A place granted
// before its waiter announced is seen there (the announcement finds it, or
// the sleep returns at once). Only a setter that dies between its grant and
// its wake can leave a sleeper asleep: sleeps on a named event are cut into
// slices (SleepSlice), after which the sleeper looks again. The announcement
// counter is 30 bits: a setter stopped for exactly a multiple of 2^30
// announcements between its look and its swap could signal the event beside
// a waiting place; such a sleeper finds the signal at its next slice end,
// gives its place up and takes it.
//
// The life of a wait on a named auto-reset event (common/linux/README.md,
// "What can happen to a thread or a process"):
// - A process ends (returns, exit, killed, exec) with a thread at any step:
//   its places (and records) stay as they were, marked with its holder
//   number. Whoever finds the number's lock free (RecoverIfGone: the process
//   died or called exec, whose close-on-exec descriptor lets go of the lock)
//   frees its records and places and hands each release that one of them
//   held on, as a set made then
//   would. Taking a release (granted -> free) is the one step at which a wait
//   obtains the event: a thread that dies after it has consumed it; before
//   it, its release comes back. Who looks, never waiting for a lock: a set
//   whose wake found nobody asleep in the place it granted; a waiter that
//   finds the event unsignalled, for places granted to others' threads; a
//   sleeper at each slice end, the same; a waiter that finds every place
//   taken, for any place of others; a process taking up the number (at its
//   open); and the process itself at its last close and at exit (its
//   threads still asleep then find their places gone and start again; their
//   records are left to them, sleeper_records.h). A
//   process that ends between taking a gone one's release back and handing
//   it on loses it, as the platform loses a release to a thread that dies.
// - A process is stopped for ever: its places stay. A set may grant one
//   (the stopped thread waited at the set); its release waits for it, as on
//   the platform. A process stopped while it recovers a gone one keeps that
//   one's number lock, and its places stay until it continues or ends.
// - fork: the child holds no holder number and no mapping of its parent's
//   events, and its copies of their descriptors are closed, so the parent's
//   number lock still goes with the parent. A recovery or a sleeper of the
//   parent goes on in the parent alone.
// - A signal handler that sets the event the interrupted thread waits on
//   may grant that thread's own place: the thread takes it once the handler
//   returns. One that waits claims a place of its own.
// - Ids that come round: ownership of a place is its holder number, whose lock
//   the kernel holds for the process, and the claim's tag, known only to the
//   wait that made it; no process or thread id is stored or trusted.
// - A handle value reused: the handle table's concern; a wait goes on with the
//   object it found.
// - A waiter with no processor to spin on: the spin's rules (spin.h).
// A manual-reset event counts nobody: a waiter whose process dies leaves at
// most kSleepers set, which costs the next set one wake that finds nobody
// (and a record of its sleep, freed as an auto-reset sleeper's is).
// models/event.pml checks both modes, and the auto-reset mode with a waiter
// whose process dies at any step.
//
// The word's releasing changes and a grant are release operations and the
// waiter's taking swaps are acquire operations: what the setter wrote before
// the set is visible to the thread that the set releases, also through a
// release taken back and handed on. A setter reads the word with acquire, so
// its search sees every place claimed before an announcement it read.
// The relaxed operations, and why each is enough: the initial store runs
// before anyone else can see the state (a named one is published by its
// region, under a file lock; an unnamed one by its handle). A claim, the
// raise of placesUsed and nextGrant take nothing: the announcement, a release
// operation, publishes the claim, and nextGrant is only where a search starts.
// A search's loads of places only seed a swap that reads the place again. A
// place given up takes nothing; a reset publishes nothing: it only clears
// kSignalled, which a waiter still takes with its own acquire swap, after a
// set's release.
#include "linux/events.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <optional>

#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/sleeper_records.h"
#include "linux/internal/spin.h"
#include "linux/internal/trace_hooks.h"

namespace linux_layer {

namespace {

constexpr std::uint32_t kSignalled = 1;
// Manual reset.
constexpr std::uint32_t kSleepers = 2;
constexpr std::uint32_t kCountUnit = 4;  // one set
constexpr std::uint32_t kFlags = kSignalled | kSleepers;
// Auto reset.
constexpr std::uint32_t kMaybeSleepers = 2;
constexpr std::uint32_t kAnnouncementUnit = 4;

// A sleeper place of an auto-reset event: its state in bits 0-1, the claim's
// holder number and tag above them (sleeper_records.h).
constexpr std::uint32_t kSleeperPlaces = 900;
constexpr std::uint32_t kPlaceFree = 0;
constexpr std::uint32_t kPlaceWaiting = 1;
constexpr std::uint32_t kPlaceGranted = 2;
constexpr std::uint32_t kPlaceStates = kClaimStates;

constexpr std::uint32_t PlaceState(std::uint32_t place) { return place & kPlaceStates; }
constexpr int PlaceHolder(std::uint32_t place) { return ClaimHolder(place); }
constexpr std::uint32_t GrantedOf(std::uint32_t waiting) {
    return (waiting & ~kPlaceStates) | kPlaceGranted;
}

// The state of an event; a named one's file holds it (shared_region.cpp
// versions the layout), in one page with its header.
struct EventState {
    std::atomic<std::uint32_t> word{0};
    std::uint32_t manualReset = 0;
    // Auto reset: every place at or past this index is free.
    std::atomic<std::uint32_t> placesUsed{0};
    // Where a set's search for a waiting place starts.
    std::atomic<std::uint32_t> nextGrant{0};
    std::atomic<std::uint32_t> places[kSleeperPlaces];
    // Who sleeps: a record of each sleeper's own; auto reset, of its place's claim.
    SleeperRecords sleepers;
};
static_assert(kRegionHeaderSize + sizeof(EventState) <= 4096, "an event's file must stay one page");

// The places to look at: a count in a shared file must not send a loop past
// the table.
std::uint32_t PlacesUsed(const EventState& event) {
    return std::min(event.placesUsed.load(std::memory_order_relaxed), kSleeperPlaces);
}

// What a set did with its release: granted place `place` (now `granted`), or
// (place -1) signalled the event or found it signalled.
struct Handed {
    int place = -1;
    std::uint32_t granted = 0;
};

// Grants the first waiting place from where the last grant left off.
Handed GrantWaiting(EventState& event) {
    const std::uint32_t used = PlacesUsed(event);
    if (used == 0) return {};
    std::uint32_t index = event.nextGrant.load(std::memory_order_relaxed) % used;
    for (std::uint32_t step = 0; step < used; ++step, index = index + 1 == used ? 0 : index + 1) {
        std::uint32_t place = event.places[index].load(std::memory_order_relaxed);
        while (PlaceState(place) == kPlaceWaiting) {
            if (event.places[index].compare_exchange_weak(place, GrantedOf(place),
                                                          std::memory_order_release,
                                                          std::memory_order_relaxed)) {
                event.nextGrant.store(index + 1, std::memory_order_relaxed);
                return {static_cast<int>(index), GrantedOf(place)};
            }
        }
    }
    return {};
}

// Whether a manual-reset wait that began at `setsAtStart` sets is released
// by the word `now`: signalled now, or a set came and went since it began.
constexpr bool ManualReleased(std::uint32_t now, std::uint32_t setsAtStart) {
    return (now & kSignalled) != 0 || (now & ~kFlags) != setsAtStart;
}

// A set's steps while no place may be waiting, from `word` as last read:
// true once the event is signalled (by this set or before it); false when a
// place may be waiting, with `word` as read then.
inline bool SignalUnlessWaiting(EventState& event, std::uint32_t& word) {
    for (;;) {
        if ((word & kSignalled) != 0) return true;
        if ((word & kMaybeSleepers) != 0) return false;
        if (event.word.compare_exchange_weak(word, word | kSignalled, std::memory_order_release,
                                             std::memory_order_acquire)) {
            return true;
        }
    }
}

// A set of an auto-reset event, up to the wake.
Handed HandRelease(EventState& event) {
    std::uint32_t word = event.word.load(std::memory_order_acquire);
    for (;;) {
        if (SignalUnlessWaiting(event, word)) return {};
        if (const Handed handed = GrantWaiting(event); handed.place >= 0) return handed;
        if (event.word.compare_exchange_strong(word, (word & ~kMaybeSleepers) | kSignalled,
                                               std::memory_order_release,
                                               std::memory_order_acquire)) {
            return {};
        }
    }
}

// The give-back of holder number `holder`, gone or this process at its end:
// frees its places and hands on each release one of them held. Never waits.
bool ReleaseSleepers(EventState& event, int holder, const Deadline&) {
    ForgetSleepersOf(event.sleepers, holder);
    if (event.manualReset != 0) return true;
    const std::uint32_t used = PlacesUsed(event);
    for (std::uint32_t index = 0; index < used; ++index) {
        std::uint32_t place = event.places[index].load(std::memory_order_relaxed);
        while (place != kPlaceFree && PlaceHolder(place) == holder) {
            if (!event.places[index].compare_exchange_weak(
                    place, kPlaceFree, std::memory_order_acquire, std::memory_order_relaxed)) {
                continue;
            }
            if (PlaceState(place) == kPlaceGranted) {
                const Handed handed = HandRelease(event);
                if (handed.place >= 0) {
                    FutexWake(event.places[handed.place], 1, FutexScope::kShared);
                }
            }
            break;
        }
    }
    return true;
}

class EventKernelObject final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::kEvent;
    EventKernelObject() : KernelObject(kKind) {}

    bool Open(LPCWSTR name, BOOL manualReset, BOOL initialState, bool& existed) {
        return state_.Open(
            name, kKind,
            [&](EventState& fresh) {
                fresh.manualReset = manualReset ? 1 : 0;
                fresh.word.store(initialState ? kSignalled : 0, std::memory_order_relaxed);
            },
            ReleaseSleepers, existed,
            [](const EventState& found) { return found.manualReset <= 1; }, nullptr, false);
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        const Deadline deadline = Deadline::After(milliseconds);
        EventState& event = state_.Get();
        const WaitOutcome outcome = event.manualReset != 0
                                        ? WaitManual(event, deadline)
                                        : WaitAuto(event, deadline, milliseconds != 0);
        // A word written over can read as released without any sleep, whose
        // checks would have seen the damage: the caller must not act on it.
        state_.EndIfDamaged(event.manualReset > 1);
        return outcome;
    }

    void Set() {
        EventState& event = state_.Get();
        if (event.manualReset != 0) {
            SetManual(event);
        } else {
            SetAuto(event);
        }
    }

    void Reset() { state_.Get().word.fetch_and(~kSignalled, std::memory_order_relaxed); }

  private:
    // Which places a look for gone holders considers.
    enum class Looked { kGranted, kAny };

    // After each sleep: a named event's file written over, or a mode that is
    // neither, ends the process naming it.
    void EndIfDamaged(const EventState& event) const { state_.EndIfDamaged(event.manualReset > 1); }

    // An unnamed event has a single process, holder number 0.
    int Holder() const { return state_.Holder() >= 0 ? state_.Holder() : 0; }

    WaitOutcome WaitManual(EventState& event, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        const std::uint32_t setsAtStart = word & ~kFlags;
        if (!ManualReleased(word, setsAtStart)) {
            deadline.Start();
            SpinUntil(deadline, [&] {
                return ManualReleased(word = event.word.load(std::memory_order_acquire),
                                      setsAtStart);
            });
        }
        if (ManualReleased(word, setsAtStart)) return WaitOutcome::kObtained;
        return SleepManual(event, deadline, word, setsAtStart);
    }

    // The rest of a manual-reset wait whose spin failed, from `word` as it
    // last read it. Out of line, so that the wait that needs no sleep keeps a
    // small frame.
    [[gnu::noinline]] WaitOutcome SleepManual(EventState& event, const Deadline& deadline,
                                              std::uint32_t word, std::uint32_t setsAtStart) {
        const RecordedSleep asleep(event.sleepers, state_.Region());
        do {
            if (SleptPastDeadline(event, word, deadline) && !ManualReleased(word, setsAtStart)) {
                return WaitOutcome::kTimedOut;
            }
        } while (!ManualReleased(word, setsAtStart));
        return WaitOutcome::kObtained;
    }

    // `mayClaim` is false for a 0 ms wait, which only takes the signal.
    WaitOutcome WaitAuto(EventState& event, const Deadline& deadline, bool mayClaim) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        if ((word & kSignalled) != 0 && event.word.compare_exchange_strong(
                                            word, word & ~kSignalled, std::memory_order_acquire)) {
            return WaitOutcome::kObtained;
        }
        return WaitAutoContended(event, deadline, mayClaim, word);
    }

    // The rest of a wait that did not take the signal at once, from `word`
    // as it last read it. Out of line, so that the uncontended wait keeps a
    // small frame.
    [[gnu::noinline]] WaitOutcome WaitAutoContended(EventState& event, const Deadline& deadline,
                                                    bool mayClaim, std::uint32_t word) {
        if ((word & kSignalled) == 0) {
            deadline.Start();
            SpinUntil(deadline, [&] {
                return ((word = event.word.load(std::memory_order_acquire)) & kSignalled) != 0;
            });
        }
        for (;;) {
            if ((word & kSignalled) != 0) {
                if (event.word.compare_exchange_weak(word, word & ~kSignalled,
                                                     std::memory_order_acquire)) {
                    return WaitOutcome::kObtained;
                }
                continue;
            }
            // A release left with a gone process's thread may become this
            // wait's signal.
            if (RecoverGoneHolders(Looked::kGranted)) {
                word = event.word.load(std::memory_order_acquire);
                continue;
            }
            if (!mayClaim) return WaitOutcome::kTimedOut;
            const std::uint32_t claim = NewClaim(Holder(), kPlaceWaiting);
            const int place = Claim(event, claim);
            if (place < 0) {
                if (PolledPastDeadline(event, deadline)) return WaitOutcome::kTimedOut;
            } else {
                // Recorded before the announcement, and until the place is left.
                const RecordedSleep asleep(event.sleepers, state_.Region(), claim);
                if (const auto outcome =
                        SleepInPlace(event, event.places[place], claim, deadline)) {
                    return *outcome;
                }
            }
            word = event.word.load(std::memory_order_acquire);
        }
    }

    // Claims the lowest free place for `claim`; -1 when every place is taken.
    static int Claim(EventState& event, std::uint32_t claim) {
        for (std::uint32_t index = 0; index < kSleeperPlaces; ++index) {
            std::uint32_t place = kPlaceFree;
            if (event.places[index].load(std::memory_order_relaxed) == kPlaceFree &&
                event.places[index].compare_exchange_strong(place, claim,
                                                            std::memory_order_relaxed)) {
                std::uint32_t used = event.placesUsed.load(std::memory_order_relaxed);
                while (used <= index && !event.placesUsed.compare_exchange_weak(
                                            used, index + 1, std::memory_order_relaxed)) {
                }
                return static_cast<int>(index);
            }
        }
        return -1;
    }

    // Gives up the place of `claim`: false when it was granted meanwhile (the
    // release is then the wait's to take).
    static bool GiveUp(std::atomic<std::uint32_t>& place, std::uint32_t claim) {
        std::uint32_t expected = claim;
        return place.compare_exchange_strong(expected, kPlaceFree, std::memory_order_relaxed) ||
               expected != GrantedOf(claim);
    }

    // The wait in a claimed place: announces it, then sleeps until the place
    // is granted or the deadline passes. Nothing when the wait must start
    // again: the event was signalled at the announcement, or the place was
    // taken back (this process is ending).
    std::optional<WaitOutcome> SleepInPlace(EventState& event, std::atomic<std::uint32_t>& place,
                                            std::uint32_t claim, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        do {
            if ((word & kSignalled) != 0) {
                if (GiveUp(place, claim)) return std::nullopt;
                break;  // granted: taken below
            }
        } while (!event.word.compare_exchange_weak(
            word, (word | kMaybeSleepers) + kAnnouncementUnit, std::memory_order_release,
            std::memory_order_acquire));
        const std::uint32_t granted = GrantedOf(claim);
        for (bool pastDeadline = false;;) {
            std::uint32_t now = place.load(std::memory_order_relaxed);
            if (now == granted) {
                if (place.compare_exchange_strong(now, kPlaceFree, std::memory_order_acquire)) {
                    return WaitOutcome::kObtained;
                }
            } else if (now != claim) {
                return std::nullopt;
            } else if (pastDeadline) {
                if (GiveUp(place, claim)) return WaitOutcome::kTimedOut;
            } else {
                const SleepSlice slice(deadline, state_.Region() != nullptr);
                const bool sliceEnded = FutexWait(place, claim, slice.Until(), state_.Scope()) ==
                                        FutexWaitResult::kTimedOut;
                EndIfDamaged(event);
                if (sliceEnded && slice.IsLast()) {
                    pastDeadline = true;
                } else if (sliceEnded) {
                    // The event signalled beside this place (the counter came
                    // round under a stopped setter): take the signal instead.
                    if ((event.word.load(std::memory_order_relaxed) & kSignalled) != 0 &&
                        GiveUp(place, claim)) {
                        return std::nullopt;
                    }
                    RecoverGoneHolders(Looked::kGranted);
                }
            }
        }
    }

    // With every place taken, a waiter takes back those of gone processes, or
    // looks again after a millisecond without a place. True once the deadline
    // has passed with the event unsignalled.
    bool PolledPastDeadline(EventState& event, const Deadline& deadline) {
        if (RecoverGoneHolders(Looked::kAny)) return false;
        const Deadline poll = Deadline::After(1);
        const bool last = !poll.Before(deadline);
        const std::uint32_t word = event.word.load(std::memory_order_acquire);
        if ((word & kSignalled) != 0) return false;
        const FutexWaitResult result =
            FutexWait(event.word, word, last ? deadline : poll, state_.Scope());
        EndIfDamaged(event);
        return last && result == FutexWaitResult::kTimedOut &&
               (event.word.load(std::memory_order_acquire) & kSignalled) == 0;
    }

    // Takes back what the places of gone processes hold (only the granted
    // ones, or any): true when any holder had gone. Never waits; a holder
    // another thread of this process is recovering is left to it.
    bool RecoverGoneHolders(Looked looked) {
        SharedRegion* region = state_.Region();
        if (region == nullptr) return false;
        const EventState& event = state_.Get();
        const Deadline noWait = Deadline::After(0);
        bool recovered = false;
        for (bool again = true; again;) {
            // A release handed on may land in another gone one's place: look again.
            again = false;
            std::bitset<kMaxHolders> tried;
            const std::uint32_t used = PlacesUsed(event);
            for (std::uint32_t index = 0; index < used; ++index) {
                const std::uint32_t place = event.places[index].load(std::memory_order_relaxed);
                const std::uint32_t state = PlaceState(place);
                if (state == kPlaceFree || (looked == Looked::kGranted && state != kPlaceGranted)) {
                    continue;
                }
                const int holder = PlaceHolder(place);
                if (holder == region->Holder() || tried.test(static_cast<std::size_t>(holder))) {
                    continue;
                }
                tried.set(static_cast<std::size_t>(holder));
                if (region->RecoverIfGone(holder, noWait) == SharedRegion::Recovery::kRecovered) {
                    if (trace::LayerOn()) trace::g_layerHooks->holderGone();
                    again = recovered = true;
                }
            }
        }
        return recovered;
    }

    // A waiter's step towards sleep, with `word` as it last read it: sets
    // kSleepers if need be, or sleeps on the word for one slice, and leaves
    // the word's value in `word` either way. True once the wait's deadline has
    // passed; the caller looks at `word` before giving up.
    bool SleptPastDeadline(EventState& event, std::uint32_t& word, const Deadline& deadline) {
        if ((word & kSleepers) == 0 &&
            !event.word.compare_exchange_weak(word, word | kSleepers, std::memory_order_acquire)) {
            return false;
        }
        const SleepSlice slice(deadline, state_.Region() != nullptr);
        const FutexWaitResult result =
            FutexWait(event.word, word | kSleepers, slice.Until(), state_.Scope());
        word = event.word.load(std::memory_order_acquire);
        EndIfDamaged(event);
        return result == FutexWaitResult::kTimedOut && slice.IsLast();
    }

    void SetManual(EventState& event) {
        // A manual-reset set releases every sleeper, so the sleepers bit goes
        // with it; waiters that sleep again set it anew.
        std::uint32_t word = event.word.load(std::memory_order_relaxed);
        std::uint32_t next;
        do {
            if ((word & kSignalled) != 0) return;
            next = ((word & ~kFlags) + kCountUnit) | kSignalled;
        } while (!event.word.compare_exchange_weak(word, next, std::memory_order_release,
                                                   std::memory_order_relaxed));
        if ((word & kSleepers) != 0) FutexWake(event.word, kWakeAll, state_.Scope());
    }

    void SetAuto(EventState& event) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        if (!SignalUnlessWaiting(event, word)) SetWithSleepers(event);
    }

    // A set that found a place may be waiting. Out of line, so that the set
    // that finds nobody waiting stays as small as it was.
    [[gnu::noinline]] void SetWithSleepers(EventState& event) {
        const Handed handed = HandRelease(event);
        if (handed.place < 0) return;
        // Nobody asleep in the place: its waiter has not slept yet or is
        // waking, or its process is stopped or has gone. A gone one's release
        // is handed on before the set returns.
        if (FutexWake(event.places[handed.place], 1, state_.Scope()) == 0 &&
            PlaceHolder(handed.granted) != Holder()) {
            RecoverGoneHolders(Looked::kGranted);
        }
    }

    ObjectState<EventState> state_;
};

}  // namespace

void view::DescribeEvent(const void* state, EventView& view, SleeperFindings& sleepers) {
    const auto& event = *static_cast<const EventState*>(state);
    const std::uint32_t word = event.word.load(std::memory_order_relaxed);
    view.manualReset = event.manualReset != 0;
    view.signalled = (word & kSignalled) != 0;
    view.grants = 0;
    if (view.manualReset) {
        sleepers.records = RecordsInUse(event.sleepers);
        return;
    }
    // A record is believed while a place holds its claim; every other place
    // in use is a sleeper counted, not named.
    std::vector<SleeperRecordCopy> records = RecordsInUse(event.sleepers);
    for (std::uint32_t index = 0; index < PlacesUsed(event); ++index) {
        const std::uint32_t place = event.places[index].load(std::memory_order_relaxed);
        if (PlaceState(place) == kPlaceFree) continue;
        if (PlaceState(place) == kPlaceGranted) ++view.grants;
        const auto record =
            std::find_if(records.begin(), records.end(), [place](const SleeperRecordCopy& copy) {
                return (copy.claim & ~kPlaceStates) == (place & ~kPlaceStates);
            });
        if (record != records.end()) {
            sleepers.records.push_back(*record);
            records.erase(record);
        } else {
            ++sleepers.unnamed;
        }
    }
    sleepers.gainsaid = std::move(records);
}

}  // namespace linux_layer

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return linux_layer::CreateObject<linux_layer::EventKernelObject>(name, manual_reset,
                                                                     initial_state);
}

BOOL SetEvent(HANDLE handle) {
    if (trace::LayerOn()) trace::g_layerHooks->signal("SetEvent", handle);
    const auto event = linux_layer::FromHandleOfKind<linux_layer::EventKernelObject>(handle);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    if (trace::LayerOn()) trace::g_layerHooks->signal("ResetEvent", handle);
    const auto event = linux_layer::FromHandleOfKind<linux_layer::EventKernelObject>(handle);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
