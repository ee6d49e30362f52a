#include "posix/events.h"

#include <atomic>
#include <cstdint>

#include "posix/kernel_object.h"
#include "posix/object_state.h"
#include "posix/spin.h"
#include "trace.h"

namespace posix {

namespace {

// The event's word: bit 0 signalled, bit 1 someone may sleep on the word, the
// other bits count the sets of a manual-reset event. A waiter that sees the
// count move knows a set released it, even if a reset followed at once.
constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kSleepers = 2;
constexpr std::uint32_t kOneSet = 4;

struct EventState {
    std::atomic<std::uint32_t> word{0};
    std::uint32_t manualReset = 0;
};

class EventObject final : public KernelObject {
  public:
    EventObject() : KernelObject(ObjectKind::kEvent) {}

    bool Open(LPCWSTR name, BOOL manualReset, BOOL initialState, bool& existed) {
        return state_.Open(
            name, SharedKind::kEvent,
            [&](EventState& fresh) {
                fresh.manualReset = manualReset ? 1 : 0;
                fresh.word.store(initialState ? kSignalled : 0, std::memory_order_relaxed);
            },
            NothingToRelease<EventState>, existed);
    }

    WaitOutcome Wait(const Deadline& deadline) override {
        EventState& event = state_.Get();
        const bool manual = event.manualReset != 0;
        std::uint32_t word = event.word.load(std::memory_order_acquire);
        const std::uint32_t setsAtStart = word & ~(kSignalled | kSleepers);
        // For a manual-reset event: a set came and went since the wait began.
        const auto setMeanwhile = [&](std::uint32_t now) {
            return manual && (now & ~(kSignalled | kSleepers)) != setsAtStart;
        };
        if ((word & kSignalled) == 0) {
            deadline.Start();
            SpinUntil([&] {
                word = event.word.load(std::memory_order_acquire);
                return (word & kSignalled) != 0;
            });
        }
        for (;;) {
            if ((word & kSignalled) != 0) {
                if (manual) return WaitOutcome::kObtained;
                if (event.word.compare_exchange_weak(word, word & ~kSignalled,
                                                     std::memory_order_acquire)) {
                    return WaitOutcome::kObtained;
                }
                continue;
            }
            if (setMeanwhile(word)) return WaitOutcome::kObtained;
            if ((word & kSleepers) == 0 && !event.word.compare_exchange_weak(
                                               word, word | kSleepers, std::memory_order_acquire)) {
                continue;
            }
            word |= kSleepers;
            if (FutexWait(event.word, word, deadline, state_.Scope()) ==
                FutexWaitResult::kTimedOut) {
                word = event.word.load(std::memory_order_acquire);
                if ((word & kSignalled) == 0 && !setMeanwhile(word)) return WaitOutcome::kTimedOut;
                continue;
            }
            word = event.word.load(std::memory_order_acquire);
        }
    }

    void Set() {
        EventState& event = state_.Get();
        std::uint32_t word = event.word.load(std::memory_order_relaxed);
        if (event.manualReset != 0) {
            // A manual-reset set releases every sleeper, so the sleepers bit
            // goes with it; waiters that sleep again set it anew.
            std::uint32_t next;
            do {
                if ((word & kSignalled) != 0) return;
                next = ((word & ~(kSignalled | kSleepers)) + kOneSet) | kSignalled;
            } while (!event.word.compare_exchange_weak(word, next, std::memory_order_release,
                                                       std::memory_order_relaxed));
            if ((word & kSleepers) != 0) FutexWake(event.word, kWakeAll, state_.Scope());
            return;
        }
        // An auto-reset set releases one sleeper; the bit stays, since others may
        // still sleep.
        word = event.word.fetch_or(kSignalled, std::memory_order_release);
        if ((word & kSleepers) != 0) FutexWake(event.word, 1, state_.Scope());
    }

    void Reset() { state_.Get().word.fetch_and(~kSignalled, std::memory_order_relaxed); }

  private:
    ObjectState<EventState> state_;
};

}  // namespace

}  // namespace posix

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    auto event = std::make_unique<posix::EventObject>();
    bool existed = false;
    if (!event->Open(name, manual_reset, initial_state, existed)) return nullptr;
    posix::ReportCreation(existed);
    return trace::Named(posix::ToHandle(event.release()), "event", name);
}

BOOL SetEvent(HANDLE handle) {
    trace::Signal("SetEvent", handle);
    auto* event = posix::FromHandleOfKind<posix::EventObject>(handle, posix::ObjectKind::kEvent);
    if (event == nullptr) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    trace::Signal("ResetEvent", handle);
    auto* event = posix::FromHandleOfKind<posix::EventObject>(handle, posix::ObjectKind::kEvent);
    if (event == nullptr) return FALSE;
    event->Reset();
    return TRUE;
}
