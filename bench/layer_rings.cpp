// The rings that go through the layer and the framework, as the demos run them.
#include <array>
#include <string>

#include "framework/object_lock.h"
#include "framework/required_object.h"
#include "ring.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::NextWorker;
using bench::TeamBlock;

std::size_t Index(int worker) { return static_cast<std::size_t>(worker); }

// The event demo's ring: wait for the own manual-reset event, reset it, set
// the next one. Named events live in shared regions, unnamed ones in the
// process. The parent names the named events in the team's block; a child
// process opens them by those names.
template <bool kNamed>
class EventRing {
  public:
    explicit EventRing(TeamBlock& block) {
        for (std::size_t worker = 0; worker < events_.size(); ++worker) {
            wchar_t* name = block.names[worker];
            if (kNamed && name[0] == L'\0') {
                bench::UniqueName(L"event").copy(name, bench::kNameLength - 1);
            }
            const wchar_t* used = kNamed ? name : nullptr;
            events_[worker] =
                RequireObject(CreateEventW(nullptr, TRUE, FALSE, used), "event", used);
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
    std::array<HANDLE, bench::kRingWorkers> events_{};
};

// The lock-flag demo's ring: named events that stay signalled, one lock on
// each. A worker spins until its lock is clear, locks it and clears the next
// worker's lock. Every lock starts taken.
class ObjectLockRing {
  public:
    explicit ObjectLockRing(TeamBlock&) {}
    void Wait(int worker) {
        ObjectLock& own = locks_[Index(worker)];
        while (own.IsLocked() == TRUE) {
        }
        own.Lock(INFINITE);
    }
    void Pass(int worker) { locks_[Index(NextWorker(worker))].Unlock(); }

  private:
    static EventObject MakeEvent() {
        return EventObject(TRUE, TRUE, bench::UniqueName(L"flag-event").c_str());
    }
    std::array<EventObject, bench::kRingWorkers> events_{MakeEvent(), MakeEvent(), MakeEvent()};
    std::array<ObjectLock, bench::kRingWorkers> locks_{ObjectLock(&events_[0], TRUE),
                                                       ObjectLock(&events_[1], TRUE),
                                                       ObjectLock(&events_[2], TRUE)};
};

[[maybe_unused]] const bool kRegistered =
    bench::RegisterRing<EventRing<true>>("named_events", Across::kProcesses) &&
    bench::RegisterRing<EventRing<false>>("unnamed_events", Across::kThreads) &&
    bench::RegisterRing<ObjectLockRing>("object_lock_flags", Across::kThreads);

}  // namespace
