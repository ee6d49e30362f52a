// The event protocol.
//
// The event's state is one word, the futex waiters sleep on. Its bit 0,
// kSignalled, says the event is signalled; the other bits depend on the mode.
//
// Manual reset: bit 1, kSleepers, says someone may be asleep on the word (set
// by a waiter before it sleeps); bits 2-31 count the sets (mod 2^30). A set
// moves the counter, sets kSignalled and, when kSleepers was set, clears it
// and wakes every sleeper. A waiter remembers the counter when it starts; if
// the counter moved, a set released it even if a reset followed at once. A
// reset clears kSignalled only.
//
// Auto reset: bits 1-10 count the sleepers (waiters that have registered to
// sleep and not yet left), bits 11-20 the grants (releases a set handed to the
// sleepers and no sleeper has taken yet), bits 21-31 the epoch (moved by each
// set that gives a grant, mod 2^11).
//   A waiter first tries to take kSignalled (clearing it), spinning a while;
//   only kSignalled, never a grant, so a waiter that starts after a set cannot
//   take the release the set handed to a sleeper. Then it registers (sleepers
//   + 1, only while kSignalled is clear) and remembers the epoch. A sleeper is
//   eligible once it has seen the epoch move (a set came after it registered)
//   or grants >= sleepers (every sleeper, itself too, is covered, so one of the
//   grants is its own).
//   An eligible sleeper takes a grant (sleepers - 1, grants - 1) when there is
//   one; else it sleeps a slice and looks again. At its deadline it leaves
//   (sleepers - 1), unless there is a grant it may take, which it takes.
//   With every sleeper place taken (1023), a further waiter looks again every
//   millisecond without registering, for kSignalled only.
//   A set: with more sleepers than grants, a sleeper is not yet released: the
//   set adds a grant, moves the epoch (every sleeper registered now becomes
//   eligible) and wakes every sleeper: a waiter may register and sleep between
//   the set's swap and its wake, and a wake of one could reach that sleeper,
//   which may not take the grant, and leave the eligible one asleep (the model
//   found this). With as many grants as sleepers (none, or every one already
//   released) it sets kSignalled.
//   A reset clears kSignalled only; grants belong to sleepers the sets
//   released.
// What holds: grants <= sleepers (a set adds a grant only while a sleeper is
// not covered; a grant leaves with a sleeper; a sleeper leaves without one
// only while grants < sleepers, for at grants >= sleepers it is eligible).
// But for the epoch's wrap (below), also grants <= eligible sleepers (a set
// makes every sleeper eligible; a sleeper leaves without a grant only when
// none is left or it is not eligible), so a sleeper no set has come after
// never sees grants >= sleepers: there that clause changes nothing.
// kSignalled is set only with grants == sleepers, and then nobody registers,
// so it stays so. Hence a reset that finds no sleeper leaves nothing to take,
// and two sets with one sleeper release it and leave one signal.
// No wake-up is lost: every change that can release a waiter changes the word
// (the counter, kSignalled, a grant and the epoch), so a waiter about to
// sleep on the old value returns at once, and one already asleep had set
// kSleepers (manual) or counted itself (auto), which makes the setter wake
// it. A grant whose wake found nobody in the kernel belongs to a sleeper that
// had registered and not yet slept: its sleep on the old word returns at once.
// Spurious wakes and lost races only make a sleeper look again. Only a setter
// that dies between its change and its wake can leave a sleeper asleep: sleeps
// on a named event are cut into slices (SleepSlice), after which the sleeper
// looks again. What the protocol does not recover: a process that dies while
// asleep on a named auto-reset event stays counted, so one later set hands its
// release to the dead one (as a sleeper released just before its death takes
// its release with it). The epoch is 11 bits: a sleeper that has not looked at
// the word across a multiple of 2048 grant-giving sets (each wakes it; it can
// miss them only while its process is stopped) sees its epoch unmoved. With
// every sleeper covered it takes its grant at once; else it waits for the
// next grant-giving set, and if it times out first it leaves its grant to the
// sleepers left (it leaves only while grants < sleepers), which a later one
// may take, as it would a signal. models/event.pml checks both modes, and with
// EPOCH_WRAP an auto-reset epoch that comes round.
// The word's releasing changes are release operations and the waiter's
// taking reads are acquire operations: what the setter wrote before the set is
// visible to the thread that the set releases.
// The relaxed operations, and why each is enough: the initial store runs
// before anyone else can see the state (a named one is published by its
// region, under a file lock; an unnamed one by its handle). A setter's first
// load and every failed compare-and-swap only seed the next compare-and-swap,
// which reads the word again; the swap that succeeds is the release. A
// sleeper's registration and its leaving take nothing; a reset publishes
// nothing: it only clears kSignalled, which a waiter still takes with its own
// acquire compare-and-swap, after a set's release.
#include "linux/events.h"

#include <atomic>
#include <cassert>
#include <cstdint>

#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/spin.h"
#include "linux/internal/trace_hooks.h"

namespace linux_layer {

namespace {

constexpr std::uint32_t kSignalled = 1;
// Manual reset.
constexpr std::uint32_t kSleepers = 2;
constexpr std::uint32_t kCountUnit = 4;  // one set
constexpr std::uint32_t kFlags = kSignalled | kSleepers;
// Auto reset: three 10- or 11-bit fields above kSignalled.
constexpr int kSleepersShift = 1;
constexpr int kGrantsShift = 11;
constexpr int kEpochShift = 21;
constexpr std::uint32_t kSleeperUnit = 1u << kSleepersShift;
constexpr std::uint32_t kGrantUnit = 1u << kGrantsShift;
constexpr std::uint32_t kEpochUnit = 1u << kEpochShift;
constexpr std::uint32_t kMaxSleepers = (1u << (kGrantsShift - kSleepersShift)) - 1;

constexpr std::uint32_t Sleepers(std::uint32_t word) {
    return (word >> kSleepersShift) & kMaxSleepers;
}
constexpr std::uint32_t Grants(std::uint32_t word) { return (word >> kGrantsShift) & kMaxSleepers; }
constexpr std::uint32_t Epoch(std::uint32_t word) { return word >> kEpochShift; }

struct EventState {
    std::atomic<std::uint32_t> word{0};
    std::uint32_t manualReset = 0;
};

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
            nullptr, existed, [](const EventState& found) { return found.manualReset <= 1; });
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        const Deadline deadline = Deadline::After(milliseconds);
        EventState& event = state_.Get();
        const WaitOutcome outcome =
            event.manualReset != 0 ? WaitManual(event, deadline) : WaitAuto(event, deadline);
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

    void Reset() {
        EventState& event = state_.Get();
        [[maybe_unused]] const std::uint32_t before =
            event.word.fetch_and(~kSignalled, std::memory_order_relaxed);
        // What holds (above): every grant has a sleeper of its own, so a reset
        // that finds no sleeper leaves nothing to take; and the signal is set
        // only with every sleeper covered.
        assert(event.manualReset != 0 ||
               (Grants(before) <= Sleepers(before) &&
                ((before & kSignalled) == 0 || Grants(before) == Sleepers(before))));
    }

  private:
    // After each sleep: a named event's file written over, or a word that no
    // step of the protocol makes (more grants than sleepers, a mode that is
    // neither), ends the process naming it.
    void EndIfDamaged(const EventState& event, std::uint32_t word) const {
        const bool impossible =
            event.manualReset > 1 || (event.manualReset == 0 && Grants(word) > Sleepers(word));
        state_.EndIfDamaged(impossible);
    }

    WaitOutcome WaitManual(EventState& event, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        const std::uint32_t setsAtStart = word & ~kFlags;
        // Released: signalled now, or a set came and went since the wait began.
        const auto released = [&](std::uint32_t now) {
            return (now & kSignalled) != 0 || (now & ~kFlags) != setsAtStart;
        };
        if (!released(word)) {
            deadline.Start();
            SpinUntil(deadline,
                      [&] { return released(word = event.word.load(std::memory_order_acquire)); });
        }
        while (!released(word)) {
            if (SleptPastDeadline(event, word, deadline) && !released(word)) {
                return WaitOutcome::kTimedOut;
            }
        }
        return WaitOutcome::kObtained;
    }

    WaitOutcome WaitAuto(EventState& event, const Deadline& deadline) {
        std::uint32_t word = event.word.load(std::memory_order_acquire);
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
            } else if (Sleepers(word) == kMaxSleepers) {
                if (PolledPastDeadline(event, word, deadline)) return WaitOutcome::kTimedOut;
            } else if (event.word.compare_exchange_weak(word, word + kSleeperUnit,
                                                        std::memory_order_relaxed)) {
                return SleepForGrant(event, word + kSleeperUnit, deadline);
            }
        }
    }

    // A registered sleeper's wait, from `word` as it registered: takes a grant
    // once a set has come since (or every sleeper is covered), or leaves at the
    // deadline.
    WaitOutcome SleepForGrant(EventState& event, std::uint32_t word, const Deadline& deadline) {
        const std::uint32_t registeredEpoch = Epoch(word);
        bool eligible = false;
        for (bool pastDeadline = false;;) {
            // Every sleeper covered, this one too: one of the grants is its
            // own, even where the epoch has come round to where it registered.
            eligible = eligible || Epoch(word) != registeredEpoch || Grants(word) >= Sleepers(word);
            if (eligible && Grants(word) != 0) {
                if (event.word.compare_exchange_weak(word, word - kSleeperUnit - kGrantUnit,
                                                     std::memory_order_acquire)) {
                    return WaitOutcome::kObtained;
                }
            } else if (pastDeadline) {
                if (event.word.compare_exchange_weak(word, word - kSleeperUnit,
                                                     std::memory_order_relaxed)) {
                    return WaitOutcome::kTimedOut;
                }
            } else {
                const SleepSlice slice(deadline, state_.Region() != nullptr);
                pastDeadline = FutexWait(event.word, word, slice.Until(), state_.Scope()) ==
                                   FutexWaitResult::kTimedOut &&
                               slice.IsLast();
                word = event.word.load(std::memory_order_acquire);
                EndIfDamaged(event, word);
            }
        }
    }

    // With every sleeper place taken, a waiter looks again every millisecond
    // without registering. True once the deadline has passed.
    bool PolledPastDeadline(EventState& event, std::uint32_t& word, const Deadline& deadline) {
        const Deadline poll = Deadline::After(1);
        const bool last = !poll.Before(deadline);
        const FutexWaitResult result =
            FutexWait(event.word, word, last ? deadline : poll, state_.Scope());
        word = event.word.load(std::memory_order_acquire);
        EndIfDamaged(event, word);
        return last && result == FutexWaitResult::kTimedOut && (word & kSignalled) == 0;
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
        EndIfDamaged(event, word);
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
        std::uint32_t next;
        do {
            if (Sleepers(word) > Grants(word)) {
                next = word + kGrantUnit + kEpochUnit;
            } else if ((word & kSignalled) == 0) {
                next = word | kSignalled;
            } else {
                return;
            }
        } while (!event.word.compare_exchange_weak(word, next, std::memory_order_release,
                                                   std::memory_order_relaxed));
        if (Grants(next) != Grants(word)) {
            FutexWake(event.word, kWakeAll, state_.Scope());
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
    view.grants = view.manualReset ? 0 : Grants(word);
}

}  // namespace linux_layer

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return linux_layer::CreateObject<linux_layer::EventKernelObject>(name, manual_reset,
                                                                     initial_state);
}

BOOL SetEvent(HANDLE handle) {
    if (linux_layer::trace::On()) linux_layer::trace::g_hooks->signal("SetEvent", handle);
    const auto event = linux_layer::FromHandleOfKind<linux_layer::EventKernelObject>(handle);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    if (linux_layer::trace::On()) linux_layer::trace::g_hooks->signal("ResetEvent", handle);
    const auto event = linux_layer::FromHandleOfKind<linux_layer::EventKernelObject>(handle);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
