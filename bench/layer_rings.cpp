// The rings that go through the layer and the framework, as the demos run them.
#include <array>
#include <string>

#include "framework/object_lock.h"
#include "framework/required_object.h"
#include "ring.h"
#include "unique_name.h"

namespace {

using bench::NextWorker;

// The event demo's ring: wait for the own manual-reset event, reset it, set
// the next one. Named events live in shared regions, unnamed ones in the process.
template <bool kNamed>
class EventRing {
  public:
    EventRing() {
        for (HANDLE& event : events_) {
            const std::wstring name = kNamed ? bench::UniqueName(L"event") : std::wstring();
            event = RequireObject(CreateEventW(nullptr, TRUE, FALSE, name.c_str()), "event",
                                  name.c_str());
        }
    }
    ~EventRing() {
        for (HANDLE event : events_) CloseHandle(event);
    }
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    void Wait(int worker) {
        WaitForSingleObject(events_[Index(worker)], INFINITE);
        ResetEvent(events_[Index(worker)]);
    }
    void Pass(int worker) { SetEvent(events_[Index(NextWorker(worker))]); }

  private:
    static std::size_t Index(int worker) { return static_cast<std::size_t>(worker); }
    std::array<HANDLE, bench::kRingWorkers> events_{};
};

// The lock-flag demo's ring: named events that stay signalled, one lock on
// each. A worker spins until its lock is clear, locks it and clears the next
// worker's lock. Every lock starts taken: worker 0 holds the turn.
class ObjectLockRing {
  public:
    void Wait(int worker) {
        ObjectLock& own = locks_[Index(worker)];
        while (own.IsLocked() == TRUE) {
        }
        own.Lock(INFINITE);
    }
    void Pass(int worker) { locks_[Index(NextWorker(worker))].Unlock(); }

  private:
    static std::size_t Index(int worker) { return static_cast<std::size_t>(worker); }
    static EventObject MakeEvent() {
        return EventObject(TRUE, TRUE, bench::UniqueName(L"flag-event").c_str());
    }
    std::array<EventObject, bench::kRingWorkers> events_{MakeEvent(), MakeEvent(), MakeEvent()};
    std::array<ObjectLock, bench::kRingWorkers> locks_{ObjectLock(&events_[0], TRUE),
                                                       ObjectLock(&events_[1], TRUE),
                                                       ObjectLock(&events_[2], TRUE)};
};

[[maybe_unused]] const bool kRegistered =
    bench::RegisterRing<EventRing<true>>("ring/named_events") &&
    bench::RegisterRing<EventRing<false>>("ring/unnamed_events") &&
    bench::RegisterRing<ObjectLockRing>("ring/object_lock_flags");

}  // namespace
