#include "posix/semaphores.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "posix/death_watch.h"
#include "posix/kernel_object.h"
#include "posix/object_state.h"
#include "posix/spin.h"
#include "trace.h"

namespace posix {

namespace {

// Each unit of the maximum count is a token: absent (not part of the count),
// free (part of it), or taken by a process, named by its holder number. Taking
// a count is one compare-and-swap that both removes the unit from the count and
// records who has it, so a holder that vanishes at any instant leaves its
// units marked as its own for the others to take back.
constexpr std::uint32_t kAbsent = 0;
constexpr std::uint32_t kFree = 1;
constexpr std::uint32_t kTakenBase = 2;

// The word waiters sleep on: the low bits move on every give-back, and
// kSleepers is set while someone may sleep on it.
constexpr std::uint32_t kSleepers = 0x80000000u;

struct SemaphoreState {
    std::atomic<std::uint32_t> givebacks{0};
    std::uint32_t maximum = 0;
    std::atomic<std::uint32_t> tokens[kSemaphoreMaximumLimit];
};

// Tells sleepers that units came back. Costs a load when nobody sleeps: a
// waiter sets kSleepers and then looks at the tokens once more before it
// sleeps, and both sides' accesses are sequentially consistent, so either the
// waiter sees the freed unit or the giver sees the bit.
void AnnounceGiveback(SemaphoreState& semaphore, FutexScope scope) {
    std::uint32_t word = semaphore.givebacks.load();
    do {
        if ((word & kSleepers) == 0) return;
    } while (!semaphore.givebacks.compare_exchange_weak(word, (word + 1) & ~kSleepers));
    FutexWake(semaphore.givebacks, kWakeAll, scope);
}

// Frees up to `limit` units that are now `from` (a taker's, or absent ones);
// returns how many. Each unit is read before it is compared-and-swapped, and
// the swap is sequentially consistent, as AnnounceGiveback needs.
LONG FreeUnits(SemaphoreState& semaphore, std::uint32_t from, LONG limit) {
    LONG freed = 0;
    for (std::uint32_t i = 0; i < semaphore.maximum && freed < limit; ++i) {
        std::uint32_t expected = from;
        if (semaphore.tokens[i].load(std::memory_order_relaxed) == from &&
            semaphore.tokens[i].compare_exchange_strong(expected, kFree)) {
            ++freed;
        }
    }
    return freed;
}

class SemaphoreObject final : public KernelObject {
  public:
    SemaphoreObject() : KernelObject(ObjectKind::kSemaphore) {}

    bool Open(LPCWSTR name, LONG initial, LONG maximum, bool& existed) {
        return state_.Open(
            name, SharedKind::kSemaphore,
            [&](SemaphoreState& fresh) {
                fresh.maximum = static_cast<std::uint32_t>(maximum);
                for (LONG i = 0; i < maximum; ++i) {
                    fresh.tokens[i].store(i < initial ? kFree : kAbsent, std::memory_order_relaxed);
                }
            },
            [](SemaphoreState& semaphore, int holder) {
                if (FreeUnits(semaphore, TakerCode(holder), kSemaphoreMaximumLimit) > 0) {
                    AnnounceGiveback(semaphore, FutexScope::kShared);
                }
            },
            existed);
    }

    WaitOutcome Wait(const Deadline& deadline) override {
        if (TryTake()) return WaitOutcome::kObtained;
        deadline.Start();
        if (SpinUntil([this] { return TryTake(); })) return WaitOutcome::kObtained;
        SemaphoreState& semaphore = state_.Get();
        for (;;) {
            std::uint32_t word = semaphore.givebacks.load();
            if (TryTake()) return WaitOutcome::kObtained;
            const std::vector<ScopedDeathWatch> watches = WatchTakers();
            if (RecoverVanishedTakers()) continue;
            if ((word & kSleepers) == 0) {
                if (!semaphore.givebacks.compare_exchange_weak(word, word | kSleepers)) continue;
                // A giver that came before the bit did not wake anyone: look again.
                if (TryTake()) return WaitOutcome::kObtained;
            }
            if (FutexWait(semaphore.givebacks, word | kSleepers, deadline, state_.Scope()) ==
                FutexWaitResult::kTimedOut) {
                if (TryTake() || (RecoverVanishedTakers() && TryTake()))
                    return WaitOutcome::kObtained;
                return WaitOutcome::kTimedOut;
            }
        }
    }

    bool Release(LONG count, LPLONG previous) {
        SemaphoreState& semaphore = state_.Get();
        if (count < 1) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const LONG freeBefore = CountFreeUnits();
        if (freeBefore + count > static_cast<LONG>(semaphore.maximum)) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        // Units this process holds go back first, so that its holdings stay
        // true; then absent ones join the count.
        LONG released = FreeUnits(semaphore, TakerCode(Holder()), count);
        if (released < count) released += FreeUnits(semaphore, kAbsent, count - released);
        if (released > 0) AnnounceGiveback(semaphore, state_.Scope());
        if (released < count) {
            // Only a concurrent release or a vanished holder can leave too few
            // units to give back; what was given back stays given back.
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous != nullptr) *previous = freeBefore;
        return true;
    }

  private:
    static std::uint32_t TakerCode(int holder) {
        return kTakenBase + static_cast<std::uint32_t>(holder);
    }
    // An unnamed semaphore has a single process, which takes holder number 0.
    int Holder() const { return state_.Holder() >= 0 ? state_.Holder() : 0; }

    bool TryTake() {
        SemaphoreState& semaphore = state_.Get();
        const std::uint32_t mine = TakerCode(Holder());
        for (std::uint32_t i = 0; i < semaphore.maximum; ++i) {
            std::uint32_t expected = kFree;
            if (semaphore.tokens[i].load() == kFree &&
                semaphore.tokens[i].compare_exchange_strong(expected, mine)) {
                return true;
            }
        }
        return false;
    }

    LONG CountFreeUnits() const {
        const SemaphoreState& semaphore = state_.Get();
        LONG free = 0;
        for (std::uint32_t i = 0; i < semaphore.maximum; ++i) {
            if (semaphore.tokens[i].load(std::memory_order_relaxed) == kFree) ++free;
        }
        return free;
    }

    // The holder numbers of other processes that hold units now.
    std::vector<int> ForeignTakers() const {
        std::vector<int> takers;
        if (state_.Region() == nullptr) return takers;
        const SemaphoreState& semaphore = state_.Get();
        for (std::uint32_t i = 0; i < semaphore.maximum; ++i) {
            const std::uint32_t taker = semaphore.tokens[i].load(std::memory_order_relaxed);
            if (taker < kTakenBase) continue;
            const int holder = static_cast<int>(taker - kTakenBase);
            if (holder != Holder() &&
                std::find(takers.begin(), takers.end(), holder) == takers.end()) {
                takers.push_back(holder);
            }
        }
        return takers;
    }

    // Takes back the units of holders in other processes that have gone.
    // True when any came back.
    bool RecoverVanishedTakers() {
        bool recovered = false;
        for (const int holder : ForeignTakers())
            recovered |= state_.Region()->RecoverIfGone(holder);
        return recovered;
    }

    // Before sleeping: the end of any process holding units must wake us.
    std::vector<ScopedDeathWatch> WatchTakers() {
        std::vector<ScopedDeathWatch> watches;
        for (const int holder : ForeignTakers()) {
            watches.emplace_back(state_.Region()->HolderProcess(holder), state_.Get().givebacks);
        }
        return watches;
    }

    ObjectState<SemaphoreState> state_;
};

}  // namespace

}  // namespace posix

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count,
                        LPCWSTR name) {
    if (maximum_count < 1 || maximum_count > kSemaphoreMaximumLimit || initial_count < 0 ||
        initial_count > maximum_count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto semaphore = std::make_unique<posix::SemaphoreObject>();
    bool existed = false;
    if (!semaphore->Open(name, initial_count, maximum_count, existed)) return nullptr;
    posix::ReportCreation(existed);
    return trace::Named(posix::ToHandle(semaphore.release()), "semaphore", name);
}

BOOL ReleaseSemaphore(HANDLE handle, LONG release_count, LPLONG previous_count) {
    if (trace::Wraps()) return trace::ReleaseSemaphore(handle, release_count, previous_count);
    auto* semaphore =
        posix::FromHandleOfKind<posix::SemaphoreObject>(handle, posix::ObjectKind::kSemaphore);
    if (semaphore == nullptr) return FALSE;
    return semaphore->Release(release_count, previous_count) ? TRUE : FALSE;
}
