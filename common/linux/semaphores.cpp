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
// back (SharedRegion::RecoverIfGone, run by a waiter, by a process taking up
// the number, and by the holder's own last close). The first release of a
// unit the releaser did not take clears lockStyle for good, under the release
// lock: from then on units taken and given back by different processes are
// just a count, and a holder's end gives nothing back, so no count is ever
// invented. A recovery reads lockStyle under the release lock too, and looks
// for the holder's tokens without the lock first, so that an open or a last
// close with nothing to give back never waits for a lock that a stopped
// process may hold. Every recovery waits for the lock only briefly, a
// sleeper's not at all, and otherwise leaves the units marked for a later
// look (see shared_region.h).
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
// Through what can happen to a thread or a process (common/linux/README.md):
// - A holder ends (returns, exit, killed, exec; the holder lock's descriptor
//   is close-on-exec) at any step: units it took stay marked with its number
//   until a sleeper's look, an open taking up the number or (if only its
//   threads end) its own release gives them back. Its exit gives nothing
//   back itself: its other threads still run and may release, and a unit
//   given back for them would be given back twice. Inside the release lock,
//   the next holder of the lock undoes its reservations; between a release's
//   swap and its wake, the sleepers' slices find the unit.
// - A sleeper or a waiter that gives up leaves only kSleepers set, which
//   costs the next giver one wake call; it holds no place and no grant.
// - Stopped for ever: holding units, as if it held them; holding the release
//   lock, releases under the lock wait (the caller's own operation), the
//   lock-free ones and the waits go on, a sleeper's recovery is left for a
//   later look, an open passes over the number and a last close leaves its
//   units marked after 10 ms (shared_region.cpp); stopped in a release that
//   holds others' units (semaphore_release.cpp), their own releases wait too.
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

    bool Open(LPCWSTR name, LONG initial, LONG maximum, bool& existed) {
        const bool shared = name != nullptr && *name != L'\0';
        return state_.Open(
            name, kKind,
            [&](SemaphoreState& fresh) {
                fresh.maximum = static_cast<std::uint32_t>(maximum);
                InitializeRobustMutex(fresh.releaseLock, shared, RobustKind::kPlain);
                for (LONG i = 0; i < maximum; ++i) {
                    fresh.tokens[i].store(i < initial ? kFree : kAbsent, std::memory_order_relaxed);
                }
            },
            GiveBackHolder, existed, IsSound);
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        if (TryTake()) return WaitOutcome::kObtained;
        return WaitContended(milliseconds);
    }

    bool Release(LONG units, LPLONG previous) {
        SemaphoreState& semaphore = state_.Get();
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
    // The rest of a wait whose first try found no free unit. Out of line, so
    // that the uncontended path keeps a small frame and builds no deadline.
    [[gnu::noinline]] WaitOutcome WaitContended(DWORD milliseconds) {
        const Deadline deadline = Deadline::After(milliseconds);
        deadline.Start();
        if (SpinUntil(deadline, [this] { return TryTake(); })) return WaitOutcome::kObtained;
        SemaphoreState& semaphore = state_.Get();
        std::optional<HolderLooks> looks;
        if (state_.Region() != nullptr) looks.emplace(*state_.Region());
        const RecordedSleep asleep(semaphore.sleepers, state_.Region());
        for (;;) {
            std::uint32_t word = semaphore.givebacks.load();
            if (TryTake()) return WaitOutcome::kObtained;
            if ((word & kSleepers) == 0) {
                if (!semaphore.givebacks.compare_exchange_weak(word, word | kSleepers)) continue;
                word |= kSleepers;
                // A giver that came before the bit did not wake anyone: look again.
                if (TryTake()) return WaitOutcome::kObtained;
            }
            // Who holds units is worked out only now that the bit is set.
            const bool othersHold = OthersHoldUnits();
            if (othersHold && looks->Due() && RecoverVanished(*looks)) continue;
            // Holders end without telling, and givers can die before they
            // wake anyone: the sleep is cut into slices after which the
            // waiter looks again, short ones while others hold units.
            const SleepSlice slice(
                deadline, state_.Region() != nullptr,
                othersHold ? looks->SliceMilliseconds() : kSharedSleepSliceMilliseconds);
            const FutexWaitResult result =
                FutexWait(semaphore.givebacks, word, slice.Until(), state_.Scope());
            if (result == FutexWaitResult::kTimedOut && slice.IsLast()) {
                if (TryTake() ||
                    (OthersHoldUnits() && looks->Due() && RecoverVanished(*looks) && TryTake())) {
                    return WaitOutcome::kObtained;
                }
                return WaitOutcome::kTimedOut;
            }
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
                    if (trace::On()) trace::g_hooks->holderGone();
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
    if (linux_layer::trace::Wraps()) {
        return linux_layer::trace::g_hooks->releaseSemaphore(handle, release_count, previous_count);
    }
    const auto semaphore =
        linux_layer::FromHandleOfKind<linux_layer::SemaphoreKernelObject>(handle);
    if (semaphore == nullptr) return FALSE;
    return semaphore->Release(release_count, previous_count) ? TRUE : FALSE;
}
