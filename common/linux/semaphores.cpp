// The semaphore protocol.
//
// Each unit of the maximum count is a token, whose word (semaphore_state.h)
// holds a code:
//   kAbsent        not part of the count;
//   kFree          part of the count, free to take;
//   kTakenBase+h   taken by the process with holder number h;
// and whether a release under the release lock has reserved (set aside) it,
// keeping its code; each free and each change under the lock also counts
// one change of the word, so that a word never comes back unchanged. Taking a
// unit is one compare-and-swap of a free word to the taker's code, which
// records who has it at the same instant, so a holder that vanishes at any
// moment leaves its units marked as its own. The release of one unit with no
// count asked for is one compare-and-swap of a word of the caller's own to
// kFree (or, once the semaphore is just a count, of any unit not free).
// Every other release (of several units, with the count asked for, or of a
// unit the caller did not take) and every recovery runs under releaseLock, a
// robust mutex: such a release reserves what it gives back, so that it fails
// whole or succeeds whole and never meets a recovery half done, and it knows
// the count at one instant (semaphore_release.cpp), so that the counts that
// releases report are those of one order of all of them.
//
// Given back on a holder's end: while every release so far has given back a
// unit the releasing process itself took (lockStyle, the way a lock or an
// instance limit uses a semaphore), the units of a holder that has gone come
// back (SharedRegion::RecoverIfGone, run by a waiter and by a process taking
// up the number; and the holder's own close of its last handle, below). The
// first release of a unit the releaser did not take clears lockStyle for
// good, under the release lock: from then on units taken and given back by
// different processes are just a count, and a holder's end gives nothing
// back, so no count is ever invented. A recovery reads lockStyle under the
// release lock too, and looks for the holder's tokens without the lock
// first, so that an open or a last close with nothing to give back never
// waits for a lock that a stopped process may hold. Every recovery waits
// for the lock only briefly, a sleeper's not at all, and otherwise leaves
// the units marked for a later look (see shared_region.h).
//
// The close of the process's last handle gives back, in the closing thread,
// what the process holds then: the tokens bearing its number, each freed only
// if its word is still the one seen just before the give-back
// (GiveBackUnchanged). A wait still in progress on the closed handle (the
// handle table keeps the object until it ends) may take a unit meanwhile or
// afterwards, as on the platform: that token's word is a new one (a free
// counts a change), so the give-back leaves it, and the object's deletion
// keeps the number's lock, its descriptor left open, while the number holds
// such units, so that they come back once the process ends or calls exec.
// Where the give-back was cut short, the deletion tries again for the words
// still unchanged, and lets the number go when those are all it holds.
//
// Sleeping: waiters sleep on `givebacks`, whose low bits move on every give-
// back while kSleepers is set. A waiter sets kSleepers, then looks at the
// tokens once more and only then works out which other processes hold units:
// any unit taken after that look was freed after the bit was set, which moved
// the word, so the sleep returns at once and the waiter looks again. Token
// swaps and the accesses to `givebacks` are sequentially consistent, so
// either the waiter sees a freed unit or the giver sees the bit. While other
// processes hold units the sleep is cut into short slices, after which the
// waiter tries those holders' number locks when a look is due (HolderLooks):
// a holder that died, called exec or closed the object has let go of its
// number's lock, and the waiter recovers its units itself. It takes the
// release lock for that only if it is free at once, and otherwise looks again
// after the next slice: a live release reaches the waiter meanwhile, whatever
// a stopped process holds. No thread watches on the waiter's behalf, so no
// process-wide lock is ever held around a recovery. models/semaphore.pml and
// models/semaphore_count.pml check this protocol.
//
// The waits barge, but once a sleeper has slept about a millisecond the
// units go to the sleepers, through the hand-off words as for the mutex
// (internal/hand_off.h, checked in models/mutex.pml): a waiter that goes to
// sleep counts itself; while the hand-off stands, a first try or a spin that
// took a unit gives it back at once, lock-free as a release of its own unit
// (one that a release under the lock holds meanwhile is kept instead: it
// cannot be freed without that lock), and counts itself instead, and a counted
// waiter that has not starved holds off until a counted waiter has taken a
// unit; a sleeper's slices are never longer than the hand-off's renewal. A
// release while waiters are counted marks the hand-off first if its time has
// come. A wait whose limit has come counts nothing and takes a unit only
// while the hand-off does not stand. models/semaphore_count.pml checks the
// give-back beside a release under the lock (HAND_OFF).
//
// Through what can happen to a thread or a process (common/linux/README.md):
// - A holder ends (returns, exit, killed, exec; the holder lock's descriptor
//   is close-on-exec) at any step: units it took stay marked with its number
//   until a sleeper's look, an open taking up the number or (if only its
//   threads end) its own release gives them back. Its exit gives nothing
//   back itself: its other threads still run and may release, and a unit
//   given back for them would be given back twice. Inside the release lock,
//   the next holder of the lock undoes its reservations; between a release's
//   swap and its wake, the sleepers' slices find the unit. Between marking
//   the hand-off and its free, it is a holder that ends holding the unit;
//   the mark it left is checked against the clock by whoever reads it.
// - The last handle closed while a thread of the process waits on it: the
//   waiter is at any step of its wait. A unit it takes before the close
//   looks at that token is one the process holds at the close, and goes
//   back with the rest; one it takes later stays its own. The
//   waiter ends (its thread: the deletion runs at its call's end; its
//   process, killed or exec: the kept number's lock goes with it, and
//   others recover). A fork child closes its copy of a kept number's
//   descriptor; the lock stays with the parent's, and the waiting thread is
//   not in the child.
// - A sleeper or a waiter that gives up leaves only kSleepers set, which
//   costs the next giver one wake call; it holds no place and no grant. It
//   takes itself off the hand-off's count; one that ends or is stopped
//   while counted is forgotten within two of its buckets (hand_off.h).
// - Stopped for ever: holding units, as if it held them; holding the release
//   lock, releases under the lock wait (the caller's own operation), the
//   lock-free ones and the waits go on, a sleeper's recovery is left for a
//   later look, an open passes over the number and a last close leaves its
//   units marked after 10 ms (shared_region.cpp), and its deletion, at once
//   or when a wait in progress ends, after 10 ms more; stopped in a release
//   that holds others' units (semaphore_release.cpp), their own releases
//   wait too.
// - Fork: the child holds no number and no mapping of the parent's
//   (shared_region.cpp) and opens the name again; a parent's thread inside a
//   wait or the release lock is not in the child, which never touches the
//   parent's state or its lock.
// - A signal handler: a wait's first try and the release of a unit of the
//   caller's own with no count asked for are atomic swaps and a futex wake;
//   any other release takes the release lock, which the interrupted thread
//   may hold, and a wait that sleeps takes process-wide locks: neither is for
//   a handler.
// - Ids that come round: a unit names a holder number, whose lock the kernel
//   drops at the holder's end, never a pid or a thread id; a newcomer taking
//   up the number first gives back what the number's last holder left.
// - A handle value reused: the handle table (kernel_object.h).
// - No processor to spin on: the spin (spin.h) before the first sleep only.
//
// The relaxed loads only look: the initial stores run before anyone else can
// see the state; FreeOne's first load seeds a compare-and-swap that reads the
// token again; IsSound checks a state found at open against sizes, not
// against other threads; HoldsUnits only spares a lock (see RecoverUnits); and
// ForeignTakers and OthersHoldUnits decide only whose number to try and how
// long to sleep, which a later slice works out again.
#include "linux/semaphores.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "linux/internal/hand_off.h"
#include "linux/internal/handle_counts.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/semaphore_state.h"
#include "linux/internal/semaphore_testing.h"
#include "linux/internal/sleep_cost.h"
#include "linux/internal/sleeper_records.h"
#include "linux/internal/spin.h"
#include "linux/internal/trace_hooks.h"

namespace linux_layer {

namespace {

constexpr std::uint32_t kSleepers = 0x80000000u;

// How long a sleeper sleeps between looks while other processes hold units:
// the delay between a holder's death or exec and its unit's return, within
// 5 ms with the look that follows. Each slice costs a timer's wake-up (some
// 3 to 16 us of processor time), so shorter slices cost more.
constexpr DWORD kHolderCheckMilliseconds = 3;

// How soon a sleeper looks again after a look that a report of an end
// prompted and that found nobody gone: the ended process is between the
// report and its locks' release, which it needs a processor for.
constexpr DWORD kFollowUpMilliseconds = 1;

// How often a sleeper tries every other holder's number even though no end
// was reported: for an end whose report came before its locks went and
// whose locks outlasted the looks after the report too.
constexpr std::uint64_t kRoutineLookNs = 1000000000u;

// Tells sleepers that units came back. Costs a load when nobody sleeps.
void AnnounceGiveback(SemaphoreState& semaphore, FutexScope scope) {
    std::uint32_t word = semaphore.givebacks.load();
    do {
        if ((word & kSleepers) == 0) return;
    } while (!semaphore.givebacks.compare_exchange_weak(word, (word + 1) & ~kSleepers));
    FutexWake(semaphore.givebacks, kWakeAll, scope);
}

// Frees one token for which `pick(word)` holds; false when there is none.
template <typename Pick>
bool FreeOne(SemaphoreState& semaphore, Pick pick) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        std::uint32_t word = semaphore.tokens[i].load(std::memory_order_relaxed);
        while (pick(word)) {
            if (semaphore.tokens[i].compare_exchange_weak(word, Next(word, kFree))) return true;
        }
    }
    return false;
}

// Whether a token is, or may be put back to, `code`. A token that is not
// stays so: only the number's holder takes units with its code, and the
// caller holds the number (or is its holder).
bool HoldsUnits(const SemaphoreState& semaphore, std::uint32_t code) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        if (Code(semaphore.tokens[i].load(std::memory_order_relaxed)) == code) return true;
    }
    return false;
}

// Gives back the units of holder number `holder`, which has gone or is this
// process at its last close, while the semaphore is used lock-style. False
// when the release lock was not had by `deadline`: the units stay marked.
bool RecoverUnits(SemaphoreState& semaphore, int holder, const Deadline& deadline) {
    const std::uint32_t code = TakerCode(holder);
    // Once cleared, lockStyle stays so; a set one is only believed under the lock.
    if (semaphore.lockStyle.load() == 0 || !HoldsUnits(semaphore, code)) return true;
    bool freed = false;
    {
        ReleaseSection section(semaphore, deadline);
        if (!section.Held()) return false;
        if (semaphore.lockStyle.load() == 0) return true;
        while (FreeOne(semaphore, [code](std::uint32_t word) { return Plain(word) == code; })) {
            freed = true;
        }
    }
    if (freed) AnnounceGiveback(semaphore, FutexScope::kShared);
    return true;
}

// What holder number `holder`, gone or this process at its end, leaves:
// its sleepers' records, and its units (RecoverUnits).
bool GiveBackHolder(SemaphoreState& semaphore, int holder, const Deadline& deadline) {
    ForgetSleepersOf(semaphore.sleepers, holder);
    return RecoverUnits(semaphore, holder, deadline);
}

// Tokens, by index, each with its word as it was at one moment.
using TokenWords = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The tokens of taker `code` and their words now, in index order.
TokenWords WordsOf(const SemaphoreState& semaphore, std::uint32_t code) {
    TokenWords words;
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        const std::uint32_t word = semaphore.tokens[i].load();
        if (Code(word) == code) words.emplace_back(i, word);
    }
    return words;
}

// Gives back those of `left`, the units the process held as it closed its
// last handle, whose words have not changed since. A unit freed since and
// taken again, by a wait in progress at that close, has another word (the
// free counted a change) and stays taken; so does one that was free then.
// False, the units left marked, when the release lock was not had by
// `deadline`.
bool GiveBackUnchanged(SemaphoreState& semaphore, const TokenWords& left,
                       const Deadline& deadline) {
    if (left.empty() || semaphore.lockStyle.load() == 0) return true;
    bool freed = false;
    {
        ReleaseSection section(semaphore, deadline);
        if (!section.Held()) return false;
        if (semaphore.lockStyle.load() == 0) return true;
        for (const auto& [i, word] : left) {
            std::uint32_t expected = word;
            if (semaphore.tokens[i].compare_exchange_strong(expected, Next(word, kFree))) {
                freed = true;
            }
        }
    }
    if (freed) AnnounceGiveback(semaphore, FutexScope::kShared);
    return true;
}

// Whether the number `holder` holds units other than those of `left` still
// unchanged: units that waits in progress at its process's last close
// obtained since, which stay taken until the process ends. Its end gives
// back nothing once the semaphore is just a count.
bool HoldsUnitsTakenSince(const SemaphoreState& semaphore, int holder, const TokenWords& left) {
    if (semaphore.lockStyle.load() == 0) return false;
    const std::uint32_t code = TakerCode(holder);
    auto leftover = left.begin();
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        const std::uint32_t word = semaphore.tokens[i].load();
        while (leftover != left.end() && leftover->first < i) ++leftover;
        const bool unchanged =
            leftover != left.end() && leftover->first == i && leftover->second == word;
        if (Code(word) == code && !unchanged) return true;
    }
    return false;
}

// Whether a state that other processes wrote can be used: its loops and
// indexes stay within the state.
bool IsSound(const SemaphoreState& semaphore) {
    if (semaphore.maximum < 1 || semaphore.maximum > kSemaphoreMaximumLimit) return false;
    for (std::uint32_t i = 0; i < semaphore.maximum; ++i) {
        if (Code(semaphore.tokens[i].load(std::memory_order_relaxed)) >= TakerCode(kMaxHolders)) {
            return false;
        }
    }
    return true;
}

// When a sleeper behind other processes' units tries their number locks,
// which costs a system call per holder: at its first look; whenever the
// region's watch reports that a holder may have ended; after 1 ms and again
// after a slice once such a look or the first found nobody gone (a report
// comes a moment before the ended holder's locks go, the more so where the
// sleeper's own wake-up preempted the ending process, and one from before
// the watch began is not seen); after a look that left a recovery for later;
// and every kRoutineLookNs in any case. Where the system gives no watch, at
// every slice.
class HolderLooks {
  public:
    explicit HolderLooks(SharedRegion& region) : region_(region) {}

    bool Due() {
        const std::optional<std::uint64_t> ends = region_.HolderEnds();
        if (!ends) return true;
        endsNow_ = *ends;
        const bool endReported = looked_ && endsNow_ != endsAtLook_;
        prompted_ = !looked_ || endReported;
        return prompted_ || lookAgain_ || followUps_ > 0 ||
               ClockNs(CLOCK_MONOTONIC) - lookedAtNs_ >= kRoutineLookNs;
    }

    // After a look that Due asked for: `deferred` says whether it left a
    // recovery for later.
    void Looked(bool deferred) {
        endsAtLook_ = endsNow_;
        lookAgain_ = deferred;
        followUps_ = prompted_ ? 2 : followUps_ > 0 ? followUps_ - 1 : 0;
        looked_ = true;
        lookedAtNs_ = ClockNs(CLOCK_MONOTONIC);
    }

    // How long to sleep before the next look while others hold units.
    DWORD SliceMilliseconds() const {
        return followUps_ == 2 ? kFollowUpMilliseconds : kHolderCheckMilliseconds;
    }

  private:
    SharedRegion& region_;
    bool looked_ = false;
    bool prompted_ = false;
    bool lookAgain_ = false;
    // Looks still to come after one that a report or the first prompted.
    int followUps_ = 0;
    std::uint64_t endsNow_ = 0;
    std::uint64_t endsAtLook_ = 0;
    std::uint64_t lookedAtNs_ = 0;
};

class SemaphoreKernelObject final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::kSemaphore;
    SemaphoreKernelObject() : KernelObject(kKind) {}

    // The process's last close of a named semaphore gives back its units
    // here, in the closing thread. A wait still in progress on the object may
    // obtain a unit later: that unit stays taken until the process ends.
    void OnClose() override {
        if (!counted_ || uncounted_ || state_.InheritedThroughFork()) return;
        uncounted_ = true;
        if (!handle_counts::Closed(&state_.Get())) return;
        // What the process holds now; a unit that a wait takes from here on
        // is not among them.
        SemaphoreState& semaphore = state_.Get();
        TokenWords held = WordsOf(semaphore, TakerCode(Holder()));
        if (!state_.Region()->GiveBackAtLastHandle([&](const Deadline& deadline) {
                return GiveBackUnchanged(semaphore, held, deadline);
            })) {
            leftAtClose_ = std::move(held);
        }
    }

    // The deletion, once no call is in progress on the object: what the
    // close's give-back left when it was cut short goes back now if it can,
    // else with the number; what waits obtained since keeps the number.
    ~SemaphoreKernelObject() override {
        OnClose();  // for an object deleted without a close
        state_.LetGoGivingNothingBack([this](SemaphoreState& semaphore, int holder) {
            GiveBackUnchanged(semaphore, leftAtClose_, Deadline::After(kGiveBackBoundMilliseconds));
            return HoldsUnitsTakenSince(semaphore, holder, leftAtClose_);
        });
    }

    bool Open(LPCWSTR name, LONG initial, LONG maximum, bool& existed) {
        const bool shared = name != nullptr && *name != L'\0';
        // A named one's file holds its tokens up to its maximum only.
        const StateInFile<SemaphoreState> inFile{
            StateSizeInFile(static_cast<std::uint32_t>(maximum)), StateSizeInFile(1), TokensInFile};
        if (!state_.Open(
                name, kKind,
                [&](SemaphoreState& fresh) {
                    fresh.maximum = static_cast<std::uint32_t>(maximum);
                    fresh.lockStyle.store(1, std::memory_order_relaxed);
                    InitializeRobustMutex(fresh.releaseLock, shared, RobustKind::kPlain);
                    for (LONG i = 0; i < maximum; ++i) {
                        fresh.tokens[i].store(i < initial ? kFree : kAbsent,
                                              std::memory_order_relaxed);
                    }
                },
                GiveBackHolder, existed, IsSound, nullptr, true, &inFile)) {
            return false;
        }
        if (state_.Region() != nullptr) {
            counted_ = true;
            handle_counts::Opened(&state_.Get());
        }
        return true;
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        if (TryTake()) {
            if (!HandOff::Marked(state_.Get().handOff)) [[likely]]
                return WaitOutcome::kObtained;
            return WaitContended(milliseconds, true);
        }
        return WaitContended(milliseconds, false);
    }

    bool Release(LONG units, LPLONG previous) {
        SemaphoreState& semaphore = state_.Get();
        if (!HandOff::Idle(semaphore.handOff)) [[unlikely]]
            MarkHandOff(semaphore);
        // The common release, of one unit this process took with no count
        // asked for: a unit it holds proves that not every unit is free, so
        // it cannot be refused.
        if (units == 1 && previous == nullptr && FreeOwnUnit(semaphore)) {
            AnnounceGiveback(semaphore, state_.Scope());
            return true;
        }
        if (units < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Once the semaphore is just a count, any unit not free will do; a
        // release that finds none has the lock decide whether it must fail.
        if (units == 1 && previous == nullptr && semaphore.lockStyle.load() == 0 &&
            FreeOne(semaphore,
                    [](std::uint32_t word) { return Plain(word) != kFree && !IsReserved(word); })) {
            AnnounceGiveback(semaphore, state_.Scope());
            return true;
        }
        if (!ReleaseUnderLock(semaphore, TakerCode(Holder()), static_cast<std::uint32_t>(units),
                              previous)) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        AnnounceGiveback(semaphore, state_.Scope());
        return true;
    }

  private:
    // The rest of a wait whose first try found no free unit, or took one
    // (`took`) while the hand-off was marked. Out of line, so that the
    // uncontended path keeps a small frame and builds no deadline.
    [[gnu::noinline]] WaitOutcome WaitContended(DWORD milliseconds, bool took) {
        SemaphoreState& semaphore = state_.Get();
        HandOff handOff(semaphore.handOff, state_.Scope());
        if (took && KeptUnlessHandedOff(handOff)) return WaitOutcome::kObtained;
        const Deadline deadline = Deadline::After(milliseconds);
        deadline.Start();
        bool handedOff = took;
        if (!handedOff && SpinUntil(deadline, [&] { return TryBarging(handOff, handedOff); }) &&
            !handedOff) {
            return WaitOutcome::kObtained;
        }
        return SleepForUnit(handOff, deadline);
    }

    // Sleeps until a unit is free and takes it, or until the deadline,
    // counted among the waiters; while the units go to the sleepers, a
    // waiter that has not starved holds off until the next of them has taken
    // one, then sleeps beside them (hand_off.h). A wait whose limit has come
    // does not count itself: it still takes back a gone holder's units, but
    // never sleeps.
    WaitOutcome SleepForUnit(HandOff& handOff, const Deadline& deadline) {
        SemaphoreState& semaphore = state_.Get();
        HandOff::Waiter waiter;
        waiter.sinceNs = ClockNs(CLOCK_MONOTONIC);
        const bool counted = !HasPassed(deadline);
        if (counted) handOff.Count(waiter, waiter.sinceNs);
        const auto leave = [&](WaitOutcome outcome) {
            if (counted) {
                handOff.Leave(waiter, outcome == WaitOutcome::kObtained, ClockNs(CLOCK_MONOTONIC));
            }
            return outcome;
        };
        // A wait that is not counted takes a unit only while the units do not
        // go to the sleepers.
        const auto take = [&] {
            bool handedOff = false;
            return counted ? TryTake() : TryBarging(handOff, handedOff) && !handedOff;
        };
        std::optional<HolderLooks> looks;
        if (state_.Region() != nullptr) looks.emplace(*state_.Region());
        // Recorded for the view only where it may sleep.
        std::optional<RecordedSleep> asleep;
        if (counted) asleep.emplace(semaphore.sleepers, state_.Region());
        bool queued = !counted;
        for (;;) {
            const std::uint64_t now = ClockNs(CLOCK_MONOTONIC);
            if (counted) handOff.Renew(waiter, now);
            queued = queued || handOff.MayQueue(waiter, now);
            if (!queued) {
                handOff.HoldOff(waiter, deadline);
                if (HasPassed(deadline)) return leave(WaitOutcome::kTimedOut);
                continue;
            }
            std::uint32_t word = semaphore.givebacks.load();
            if (take()) return leave(WaitOutcome::kObtained);
            if ((word & kSleepers) == 0) {
                if (!semaphore.givebacks.compare_exchange_weak(word, word | kSleepers)) continue;
                word |= kSleepers;
                // A giver that came before the bit did not wake anyone: look again.
                if (take()) return leave(WaitOutcome::kObtained);
            }
            // Who holds units is worked out only now that the bit is set.
            const bool othersHold = OthersHoldUnits();
            if (othersHold && looks->Due() && RecoverVanished(*looks)) continue;
            // Holders end without telling, and givers can die before they
            // wake anyone: the sleep is cut into slices after which the
            // waiter looks again, short ones while others hold units, and
            // none longer than the hand-off's renewal.
            const SleepSlice slice(
                deadline, true,
                othersHold ? looks->SliceMilliseconds() : static_cast<DWORD>(kRenewNs / 1000000));
            const FutexWaitResult result =
                FutexWait(semaphore.givebacks, word, slice.Until(), state_.Scope());
            if (result == FutexWaitResult::kTimedOut && slice.IsLast()) {
                if (take() ||
                    (OthersHoldUnits() && looks->Due() && RecoverVanished(*looks) && take())) {
                    return leave(WaitOutcome::kObtained);
                }
                return leave(WaitOutcome::kTimedOut);
            }
        }
    }

    // One try of a waiter that is not counted: true when it took a unit and
    // keeps it, or when the units go to the sleepers (`handedOff`), having
    // given back a unit it took as the hand-off began.
    bool TryBarging(HandOff& handOff, bool& handedOff) {
        if (HandOff::Marked(state_.Get().handOff) && handOff.Stands(ClockNs(CLOCK_MONOTONIC))) {
            handedOff = true;
            return true;
        }
        if (!TryTake()) return false;
        handedOff = !KeptUnlessHandedOff(handOff);
        return true;
    }

    // For a unit just taken by a waiter that is not counted: gives it back
    // while the hand-off stands (false), else keeps it (true). A release
    // under the lock may hold every unit this process has for a moment: then
    // nothing can be given back without that lock, and the waiter keeps the
    // unit it took rather than leave it taken by nobody.
    bool KeptUnlessHandedOff(HandOff& handOff) {
        SemaphoreState& semaphore = state_.Get();
        if (!HandOff::Marked(semaphore.handOff) || !handOff.Stands(ClockNs(CLOCK_MONOTONIC)) ||
            !FreeOwnUnit(semaphore)) {
            return true;
        }
        AnnounceGiveback(semaphore, state_.Scope());
        return false;
    }

    // Before a release while waiters are counted, marks the hand-off if its
    // time has come: at a release that will wake sleepers, which makes a
    // system call anyway, and at the pace of ReleaseClock for the others.
    [[gnu::noinline]] void MarkHandOff(SemaphoreState& semaphore) const {
        if (TimeToLook() || (semaphore.givebacks.load() & kSleepers) != 0) {
            HandOff(semaphore.handOff, state_.Scope()).MarkIfStanding(ReleaseClock());
        }
    }

    // An unnamed semaphore has a single process, which takes holder number 0.
    int Holder() const { return state_.Holder() >= 0 ? state_.Holder() : 0; }

    bool TryTake() {
        SemaphoreState& semaphore = state_.Get();
        const std::uint32_t mine = TakerCode(Holder());
        for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
            std::uint32_t word = semaphore.tokens[i].load();
            if (Plain(word) == kFree &&
                semaphore.tokens[i].compare_exchange_strong(word, Taken(word, mine))) {
                return true;
            }
        }
        return false;
    }

    bool FreeOwnUnit(SemaphoreState& semaphore) {
        const std::uint32_t mine = TakerCode(Holder());
        return FreeOne(semaphore, [mine](std::uint32_t word) { return Plain(word) == mine; });
    }

    // The holder number a token names when another process of a named
    // semaphore used lock-style holds it (reserved or not, as a reserved unit
    // may yet go back to its taker); -1 otherwise.
    int ForeignTaker(const SemaphoreState& semaphore, std::uint32_t i) const {
        const std::uint32_t code = Code(semaphore.tokens[i].load(std::memory_order_relaxed));
        if (code < kTakenBase || code >= TakerCode(kMaxHolders)) return -1;
        const int holder = static_cast<int>(code - kTakenBase);
        return holder == Holder() ? -1 : holder;
    }

    bool OthersHoldUnits() const {
        const SemaphoreState& semaphore = state_.Get();
        if (state_.Region() == nullptr || semaphore.lockStyle.load() == 0) return false;
        for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
            if (ForeignTaker(semaphore, i) >= 0) return true;
        }
        return false;
    }

    // The holder numbers of other processes whose units could come back.
    std::vector<int> ForeignTakers() const {
        std::vector<int> takers;
        const SemaphoreState& semaphore = state_.Get();
        if (state_.Region() == nullptr || semaphore.lockStyle.load() == 0) return takers;
        std::bitset<kMaxHolders> listed;
        for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
            const int holder = ForeignTaker(semaphore, i);
            if (holder >= 0 && !listed[static_cast<std::size_t>(holder)]) {
                listed.set(static_cast<std::size_t>(holder));
                takers.push_back(holder);
            }
        }
        return takers;
    }

    // Takes back the units of those holders that have gone; true when any
    // did. The release lock is taken only if it is free at once: a stopped
    // process holding it delays no live release's sleeper, and a recovery it
    // holds up is tried again at the next look.
    bool RecoverVanished(HolderLooks& looks) {
        bool recovered = false;
        bool deferred = false;
        const Deadline now = Deadline::After(0);
        for (const int holder : ForeignTakers()) {
            switch (state_.Region()->RecoverIfGone(holder, now)) {
                case SharedRegion::Recovery::kRecovered:
                    if (trace::LayerOn()) trace::g_layerHooks->holderGone();
                    recovered = true;
                    break;
                case SharedRegion::Recovery::kDeferred:
                    deferred = true;
                    break;
                case SharedRegion::Recovery::kLive:
                    break;
            }
        }
        looks.Looked(deferred);
        return recovered;
    }

    ObjectState<SemaphoreState> state_;
    // A named semaphore's handle counts among the process's (handle_counts.h)
    // until OnClose takes it out.
    bool counted_ = false;
    bool uncounted_ = false;
    // What the give-back at the process's last close left, where it was cut
    // short: the units it held then, with their words.
    TokenWords leftAtClose_;

    friend bool testing::HoldReleaseLock(HANDLE handle);
    friend bool testing::DropReleaseLock(HANDLE handle);
};

}  // namespace

bool testing::HoldReleaseLock(HANDLE handle) {
    const auto semaphore = FromHandleOfKind<SemaphoreKernelObject>(handle);
    return semaphore != nullptr && pthread_mutex_lock(&semaphore->state_.Get().releaseLock) == 0;
}

bool testing::DropReleaseLock(HANDLE handle) {
    const auto semaphore = FromHandleOfKind<SemaphoreKernelObject>(handle);
    return semaphore != nullptr && pthread_mutex_unlock(&semaphore->state_.Get().releaseLock) == 0;
}

void view::DescribeSemaphore(const void* state, SemaphoreView& view,
                             std::vector<std::pair<int, unsigned>>& unitsPerHolder,
                             SleeperFindings& sleepers) {
    const auto& semaphore = *static_cast<const SemaphoreState*>(state);
    sleepers.records = RecordsInUse(semaphore.sleepers);
    view.maximum = Units(semaphore);
    view.lockStyle = semaphore.lockStyle.load(std::memory_order_relaxed) != 0;
    for (std::uint32_t i = 0; i < view.maximum; ++i) {
        const std::uint32_t code = Code(semaphore.tokens[i].load(std::memory_order_relaxed));
        if (code == kFree) ++view.count;
        if (code < kTakenBase) continue;
        const int holder = static_cast<int>(code - kTakenBase);
        auto entry = std::find_if(unitsPerHolder.begin(), unitsPerHolder.end(),
                                  [holder](const auto& units) { return units.first == holder; });
        if (entry == unitsPerHolder.end()) {
            unitsPerHolder.emplace_back(holder, 1);
        } else {
            ++entry->second;
        }
    }
}

}  // namespace linux_layer

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
    if (maximum_count < 1 || maximum_count > kSemaphoreMaximumLimit || initial_count < 0 ||
        initial_count > maximum_count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return linux_layer::CreateObject<linux_layer::SemaphoreKernelObject>(name, initial_count,
                                                                         maximum_count);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count) {
    if (trace::LayerWraps()) {
        return trace::g_layerHooks->releaseSemaphore(handle, release_count, previous_count);
    }
    const auto semaphore =
        linux_layer::FromHandleOfKind<linux_layer::SemaphoreKernelObject>(handle);
    if (semaphore == nullptr) return FALSE;
    return semaphore->Release(release_count, previous_count) ? TRUE : FALSE;
}
