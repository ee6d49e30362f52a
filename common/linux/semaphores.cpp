// The semaphore protocol.
//
// Each unit of the maximum count is a token:
//   kAbsent        not part of the count;
//   kFree          part of the count, free to take;
//   kTakenBase+h   taken by the process with holder number h;
//   kReserved|v    set aside by a release of several units, which either
//                  frees them all or puts each back to its earlier value v.
// Taking a unit is one compare-and-swap kFree -> kTakenBase+h, which records
// who has it at the same instant, so a holder that vanishes at any moment
// leaves its units marked as its own. Any other token change is a release or a
// recovery: a release of one unit is one compare-and-swap (its own token first,
// else an absent or another holder's one); a release of several units and
// every recovery run under releaseLock, a robust mutex, so that a release fails
// whole or succeeds whole and a recovery never meets reserved tokens.
//
// Given back on a holder's end: while every release so far has given back a
// unit the releasing process itself took (lockStyle, the way a lock or an
// instance limit uses a semaphore), the units of a holder that has gone come
// back (SharedRegion::RecoverIfGone, run by a waiter, by a process taking up
// the number, and by the holder's own last close or exit). The first
// release of a unit the releaser did not take clears lockStyle for good: from
// then on units taken and given back by different processes are just a count,
// and a holder's end gives nothing back, so no count is ever invented.
//
// A recovery reads lockStyle under the release lock, where the release that
// clears it runs, and looks for the holder's tokens without the lock first,
// so that an open, a last close or an exit with nothing to give back never
// waits for a lock that a stopped process may hold. Every recovery waits for
// the lock only briefly and otherwise leaves the units marked for a later
// look (see shared_region.h).
//
// Sleeping: waiters sleep on `givebacks`, whose low bits move on every give-
// back while kSleepers is set. A waiter sets kSleepers, then looks at the
// tokens once more and only then works out which other processes hold units:
// any unit taken after that look was freed after the bit was set, which moved
// the word, so the sleep returns at once and the waiter looks again. Token
// swaps and the accesses to `givebacks` are sequentially consistent, so
// either the waiter sees a freed unit or the giver sees the bit. While other
// processes hold units, the sleep is cut into short slices after each of
// which the waiter tries each holder's number lock: a holder that died or
// called exec has let go of it, and the waiter recovers its units itself.
// No thread watches on the waiter's behalf, so no process-wide lock is ever
// held around a recovery. models/semaphore.pml checks this protocol.
// The relaxed loads only look: the initial stores run before anyone else can
// see the state; FreeOne's first load seeds a compare-and-swap that reads the
// token again; IsSound checks a state found at open against sizes, not
// against other threads; CountFree's snapshot (the count a release reports,
// and its overflow check) may miss a concurrent change as any count read at
// one instant may, and the release's own swaps fail if no unit is left to
// give; HoldsUnits only spares a lock (see RecoverUnits); and ForeignTakers
// decides only whose number to try, which a later slice works out again.
#include "linux/semaphores.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/robust_mutex.h"
#include "linux/internal/semaphore_testing.h"
#include "linux/internal/sleeper_records.h"
#include "linux/internal/spin.h"
#include "linux/internal/trace_hooks.h"

namespace linux_layer {

namespace {

constexpr std::uint32_t kAbsent = 0;
constexpr std::uint32_t kFree = 1;
constexpr std::uint32_t kTakenBase = 2;
constexpr std::uint32_t kReserved = 0x80000000u;

constexpr std::uint32_t kSleepers = 0x80000000u;

// How often a sleeper looks for holders that have gone while other processes
// hold units: the promised delay between a holder's death or exec and its
// unit's return, well under 5 ms.
constexpr DWORD kHolderCheckMilliseconds = 2;

struct SemaphoreState {
    std::atomic<std::uint32_t> givebacks{0};
    std::uint32_t maximum = 0;
    std::atomic<std::uint32_t> lockStyle{1};
    pthread_mutex_t releaseLock;
    std::atomic<std::uint32_t> tokens[kSemaphoreMaximumLimit];
    SleeperRecords sleepers;
};

std::uint32_t TakerCode(int holder) {
    assert(holder >= 0 && holder <= kMaxHolders);
    return kTakenBase + static_cast<std::uint32_t>(holder);
}

// The number of tokens to look at: a garbled maximum in a shared file must not
// send a loop past the tokens.
std::uint32_t Units(const SemaphoreState& semaphore) {
    return std::min<std::uint32_t>(semaphore.maximum, kSemaphoreMaximumLimit);
}

// Tells sleepers that units came back. Costs a load when nobody sleeps.
void AnnounceGiveback(SemaphoreState& semaphore, FutexScope scope) {
    std::uint32_t word = semaphore.givebacks.load();
    do {
        if ((word & kSleepers) == 0) return;
    } while (!semaphore.givebacks.compare_exchange_weak(word, (word + 1) & ~kSleepers));
    FutexWake(semaphore.givebacks, kWakeAll, scope);
}

// Frees one token for which `pick(value)` holds; false when there is none.
template <typename Pick>
bool FreeOne(SemaphoreState& semaphore, Pick pick) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        std::uint32_t value = semaphore.tokens[i].load(std::memory_order_relaxed);
        while (pick(value)) {
            if (semaphore.tokens[i].compare_exchange_weak(value, kFree)) return true;
        }
    }
    return false;
}

// Puts back every reservation: those of a releaser that died holding the
// release lock, before the next holder of the lock goes on. What it had
// already freed stays freed: a release cut short by a death is partly done.
void UndoReservations(SemaphoreState& semaphore) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        const std::uint32_t value = semaphore.tokens[i].load();
        if ((value & kReserved) != 0) semaphore.tokens[i].store(value & ~kReserved);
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

// Whether a token is, or may be put back to, `code`. A token that is not
// stays so: only the number's holder takes units with its code, and the
// caller holds the number (or is its holder).
bool HoldsUnits(const SemaphoreState& semaphore, std::uint32_t code) {
    for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
        if ((semaphore.tokens[i].load(std::memory_order_relaxed) & ~kReserved) == code) {
            return true;
        }
    }
    return false;
}

// Gives back the units of holder number `holder`, which has gone or is this
// process at its end, while the semaphore is used lock-style. False when the
// release lock was not had by `deadline`: the units stay marked.
bool RecoverUnits(SemaphoreState& semaphore, int holder, const Deadline& deadline) {
    const std::uint32_t code = TakerCode(holder);
    // Once cleared, lockStyle stays so; a set one is only believed under the lock.
    if (semaphore.lockStyle.load() == 0 || !HoldsUnits(semaphore, code)) return true;
    bool freed = false;
    {
        ReleaseSection section(semaphore, deadline);
        if (!section.Held()) return false;
        if (semaphore.lockStyle.load() == 0) return true;
        while (FreeOne(semaphore, [code](std::uint32_t value) { return value == code; })) {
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
        const std::uint32_t value =
            semaphore.tokens[i].load(std::memory_order_relaxed) & ~kReserved;
        if (value >= TakerCode(kMaxHolders)) return false;
    }
    return true;
}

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
        // the count below could not refuse it.
        if (units == 1 && previous == nullptr && FreeOwnUnit(semaphore)) {
            AnnounceGiveback(semaphore, state_.Scope());
            return true;
        }
        if (units < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Compared before any sum, which could overflow.
        const LONG freeBefore = CountFree();
        if (units > static_cast<LONG>(Units(semaphore)) - freeBefore ||
            !(units == 1 ? ReleaseOne(semaphore) : ReleaseSeveral(semaphore, units))) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        AnnounceGiveback(semaphore, state_.Scope());
        if (previous != nullptr) *previous = freeBefore;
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
            const std::vector<int> takers = ForeignTakers();
            if (RecoverVanished(takers, deadline)) continue;
            // Holders end without telling, and givers can die before they
            // wake anyone: the sleep is cut into slices after which the
            // waiter looks again, short ones while others hold units.
            const SleepSlice slice(
                deadline, state_.Region() != nullptr,
                takers.empty() ? kSharedSleepSliceMilliseconds : kHolderCheckMilliseconds);
            const FutexWaitResult result =
                FutexWait(semaphore.givebacks, word, slice.Until(), state_.Scope());
            if (result == FutexWaitResult::kTimedOut && slice.IsLast()) {
                if (TryTake() || (RecoverVanished(ForeignTakers(), deadline) && TryTake())) {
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
            std::uint32_t expected = kFree;
            if (semaphore.tokens[i].load() == kFree &&
                semaphore.tokens[i].compare_exchange_strong(expected, mine)) {
                return true;
            }
        }
        return false;
    }

    bool FreeOwnUnit(SemaphoreState& semaphore) {
        const std::uint32_t mine = TakerCode(Holder());
        return FreeOne(semaphore, [mine](std::uint32_t value) { return value == mine; });
    }

    static bool FreeOthersUnit(SemaphoreState& semaphore) {
        return FreeOne(semaphore, [](std::uint32_t value) {
            return value != kFree && (value & kReserved) == 0;
        });
    }

    bool ReleaseOne(SemaphoreState& semaphore) {
        if (FreeOwnUnit(semaphore)) return true;
        if (semaphore.lockStyle.load() == 0 && FreeOthersUnit(semaphore)) return true;
        // The release that ends lock-style use runs under the release lock, so
        // that no recovery can read lockStyle before it and give back a dead
        // holder's units after it. A release of several units may also have
        // set aside the last ones and may yet put them back: ask again once it
        // is over.
        ReleaseSection section(semaphore);
        if (FreeOwnUnit(semaphore)) return true;
        if (!FreeOthersUnit(semaphore)) return false;
        semaphore.lockStyle.store(0);
        return true;
    }

    bool ReleaseSeveral(SemaphoreState& semaphore, LONG units) {
        const std::uint32_t mine = TakerCode(Holder());
        ReleaseSection section(semaphore);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> reserved;  // token, earlier value
        bool foreign = false;
        const auto reserve = [&](auto pick) {
            for (std::uint32_t i = 0;
                 i < Units(semaphore) && reserved.size() < static_cast<std::size_t>(units); ++i) {
                std::uint32_t value = semaphore.tokens[i].load();
                while (pick(value)) {
                    if (semaphore.tokens[i].compare_exchange_weak(value, value | kReserved)) {
                        reserved.emplace_back(i, value);
                        foreign |= value != mine;
                        break;
                    }
                }
            }
        };
        reserve([mine](std::uint32_t value) { return value == mine; });
        reserve([](std::uint32_t value) { return value != kFree && (value & kReserved) == 0; });
        const bool complete = reserved.size() == static_cast<std::size_t>(units);
        if (complete && foreign) semaphore.lockStyle.store(0);
        for (const auto& [token, value] : reserved) {
            // Only this section reserves, and it reserved from plain values.
            assert(semaphore.tokens[token].load() == (value | kReserved));
            semaphore.tokens[token].store(complete ? kFree : value);
        }
        return complete;
    }

    LONG CountFree() const {
        const SemaphoreState& semaphore = state_.Get();
        LONG free = 0;
        for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
            if (semaphore.tokens[i].load(std::memory_order_relaxed) == kFree) ++free;
        }
        return free;
    }

    // The holder numbers of other processes whose units could come back.
    std::vector<int> ForeignTakers() const {
        std::vector<int> takers;
        const SemaphoreState& semaphore = state_.Get();
        if (state_.Region() == nullptr || semaphore.lockStyle.load() == 0) return takers;
        for (std::uint32_t i = 0; i < Units(semaphore); ++i) {
            // A reserved unit may yet go back to its taker.
            const std::uint32_t taker =
                semaphore.tokens[i].load(std::memory_order_relaxed) & ~kReserved;
            if (taker < kTakenBase) continue;
            const int holder = static_cast<int>(taker - kTakenBase);
            if (holder != Holder() &&
                std::find(takers.begin(), takers.end(), holder) == takers.end()) {
                takers.push_back(holder);
            }
        }
        return takers;
    }

    // Takes back the units of those holders that have gone; true when any did.
    // One short bound for them all, never past the wait's own end: a stopped
    // process holding the release lock delays the wait by little, however
    // many holders have gone.
    bool RecoverVanished(const std::vector<int>& takers, const Deadline& wait) {
        bool recovered = false;
        const Deadline own = Deadline::After(kGiveBackBoundMilliseconds);
        const Deadline& giveBack = own.Before(wait) ? own : wait;
        for (const int holder : takers) {
            if (state_.Region()->RecoverIfGone(holder, giveBack)) {
                if (trace::On()) trace::g_hooks->holderGone();
                recovered = true;
            }
        }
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
        const std::uint32_t value =
            semaphore.tokens[i].load(std::memory_order_relaxed) & ~kReserved;
        if (value == kFree) ++view.count;
        if (value < kTakenBase) continue;
        const int holder = static_cast<int>(value - kTakenBase);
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
