// The event protocol.
//
// The event's state is one word, the futex waiters sleep on:
//   bit 0  kSignalled  the event is signalled;
//   bit 1  kSleepers   someone may be asleep on the word (set by a waiter
//                      before it sleeps);
//   bits 2-31          manual reset: how many sets there have been (mod 2^30);
//                      auto reset: grants, sets handed to a sleeper that has
//                      not yet taken its grant.
// Manual reset: a set moves the counter, sets kSignalled and, when kSleepers
// was set, clears it and wakes every sleeper. A waiter remembers the counter
// when it starts; if the counter moved, a set released it even if a reset
// followed at once. A reset clears kSignalled only.
// Auto reset: a set with no sleeper sets kSignalled, which one waiter takes by
// clearing it. A set that may have a sleeper adds a grant and wakes one
// sleeper; a waiter takes a grant (or kSignalled) with a compare-and-swap. If
// the wake found nobody asleep in the kernel, the set turns one grant back into
// kSignalled: a reset then takes it back, as it should with nobody waiting. A
// reset never touches grants, so it cannot take back a set that released a
// sleeper. kSleepers stays set in auto mode: a sleeper that was not woken
// must still be found by a later set.
// No wake-up is lost: every change that can release a waiter changes the word
// (the counter, kSignalled or a grant), so a waiter about to sleep on the old
// value returns at once, and one already asleep had set kSleepers, which makes
// the changer wake. Only a changer that dies between its change and its wake
// can leave a sleeper asleep: sleeps on a named event are cut into slices
// (SleepSlice), after which the sleeper looks again. models/event.pml checks
// both modes.
// The word's releasing changes are release operations and the waiter's
// taking reads are acquire operations: what the setter wrote before the set is
// visible to the thread that the set releases.
// The relaxed operations, and why each is enough: the initial store runs
// before anyone else can see the state (a named one is published by its
// region, under a file lock; an unnamed one by its handle). A setter's first
// load and every failed compare-and-swap only seed the next compare-and-swap,
// which reads the word again; the swap that succeeds is the release. A reset
// publishes nothing: it only clears kSignalled, which a waiter still takes with
// its own acquire compare-and-swap, after a set's release.
#include "linux/events.h"

#include <atomic>
#include <cstdint>

#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/spin.h"
#include "trace.h"

namespace linux_layer {

namespace {

constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kSleepers = 2;
constexpr std::uint32_t kCountUnit = 4;  // one set (manual) or one grant (auto)
constexpr std::uint32_t kFlags = kSignalled | kSleepers;

struct EventState {
    std::atomic<std::uint32_t> word{0};
    std::uint32_t manualReset = 0;
};

class EventObject final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::kEvent;
    EventObject() : KernelObject(kKind) {}

    bool Open(LPCWSTR name, BOOL manualReset, BOOL initialState, bool& existed) {
        return state_.Open(
            name, kKind,
            [&](EventState& fresh) {
                fresh.manualReset = manualReset ? 1 : 0;
                fresh.word.store(initialState ? kSignalled : 0, std::memory_order_relaxed);
            },
            nullptr, existed, [](const EventState& found) { return found.manualReset <= 1; });
    }

    WaitOutcome Wait(const Deadline& deadline) override {
        EventState& event = state_.Get();
        return event.manualReset != 0 ? WaitManual(event, deadline) : WaitAuto(event, deadline);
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
    WaitOutcome WaitManual(EventState& event, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        const std::uint32_t setsAtStart = word & ~kFlags;
        // Released: signalled now, or a set came and went since the wait began.
        const auto released = [&](std::uint32_t now) {
            return (now & kSignalled) != 0 || (now & ~kFlags) != setsAtStart;
        };
        if (!released(word)) {
            deadline.Start();
            SpinUntil([&] { return released(word = event.word.load(std::memory_order_acquire)); });
        }
        while (!released(word)) {
            if (SleptPastDeadline(event, word, deadline) && !released(word)) {
                return WaitOutcome::kTimedOut;
            }
        }
        return WaitOutcome::kObtained;
    }

    static bool Takeable(std::uint32_t word) {
        return (word & kSignalled) != 0 || (word & ~kFlags) != 0;
    }

    // Takes kSignalled or a grant from `word` (updated on failure).
    static bool TryTake(EventState& event, std::uint32_t& word) {
        const std::uint32_t taken =
            (word & kSignalled) != 0 ? word & ~kSignalled : word - kCountUnit;
        return event.word.compare_exchange_weak(word, taken, std::memory_order_acquire);
    }

    WaitOutcome WaitAuto(EventState& event, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        if (!Takeable(word)) {
            deadline.Start();
            SpinUntil([&] { return Takeable(word = event.word.load(std::memory_order_acquire)); });
        }
        for (;;) {
            if (Takeable(word)) {
                if (TryTake(event, word)) return WaitOutcome::kObtained;
                continue;
            }
            if (SleptPastDeadline(event, word, deadline) && !Takeable(word)) {
                return WaitOutcome::kTimedOut;
            }
        }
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
        std::uint32_t word = event.word.load(std::memory_order_relaxed);
        for (;;) {
            if ((word & kSleepers) == 0) {
                if ((word & kSignalled) != 0 ||
                    event.word.compare_exchange_weak(word, word | kSignalled,
                                                     std::memory_order_release,
                                                     std::memory_order_relaxed)) {
                    return;
                }
            } else if (event.word.compare_exchange_weak(word, word + kCountUnit,
                                                        std::memory_order_release,
                                                        std::memory_order_relaxed)) {
                break;
            }
        }
        if (FutexWake(event.word, 1, state_.Scope()) > 0) return;
        // Nobody was asleep in the kernel: the set leaves the event signalled
        // instead, unless a waiter has taken the grant meanwhile.
        word = event.word.load(std::memory_order_relaxed);
        while ((word & ~kFlags) != 0 && !event.word.compare_exchange_weak(
                                            word, (word - kCountUnit) | kSignalled,
                                            std::memory_order_release, std::memory_order_relaxed)) {
        }
    }

    ObjectState<EventState> state_;
};

}  // namespace

void view::DescribeEvent(const void* state, EventView& view) {
    const auto& event = *static_cast<const EventState*>(state);
    const std::uint32_t word = event.word.load(std::memory_order_relaxed);
    view.manualReset = event.manualReset != 0;
    view.signalled = (word & kSignalled) != 0;
    view.grants = view.manualReset ? 0 : (word & ~kFlags) / kCountUnit;
}

}  // namespace linux_layer

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return linux_layer::CreateObject<linux_layer::EventObject>(name, manual_reset, initial_state);
}

BOOL SetEvent(HANDLE handle) {
    trace::Signal("SetEvent", handle);
    auto* event = linux_layer::FromHandleOfKind<linux_layer::EventObject>(handle);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    trace::Signal("ResetEvent", handle);
    auto* event = linux_layer::FromHandleOfKind<linux_layer::EventObject>(handle);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
