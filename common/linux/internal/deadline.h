// A point on the monotonic clock by which a wait must end, or none.
#pragma once

#include <time.h>

#include <cstdint>

#include "linux/internal/internal_only.h"
#include "linux/win32_types.h"

namespace linux_layer {

class Deadline {
  public:
    // The deadline `milliseconds` from its start; INFINITE means no deadline.
    // Reading the clock costs more than an uncontended wait, so it is read
    // only once a wait knows it cannot succeed at once: the wait calls Start
    // then, and When and Remaining start the deadline if it has not started.
    static Deadline After(DWORD milliseconds);
    // The deadline at `ns` nanoseconds of CLOCK_MONOTONIC, already started.
    static Deadline AtNs(std::uint64_t ns);

    // Fixes the deadline `milliseconds` from now; later calls change nothing.
    // Const, as the one deadline of a wait is passed down by reference.
    void Start() const;

    bool IsInfinite() const { return infinite_; }
    // What is left until the deadline, zero once it has passed; only
    // meaningful when not infinite.
    timespec Remaining() const;
    // Whether this deadline comes before `other` (an infinite one never does).
    bool Before(const Deadline& other) const;
    // The absolute CLOCK_MONOTONIC time; only meaningful when not infinite.
    const timespec& When() const {
        Start();
        return when_;
    }

  private:
    Deadline() = default;
    bool infinite_ = true;
    DWORD milliseconds_ = 0;
    mutable bool started_ = false;
    mutable timespec when_{};
};

// Whether `deadline` is not infinite and has come (starting it if need be).
inline bool HasPassed(const Deadline& deadline) {
    if (deadline.IsInfinite()) return false;
    const timespec left = deadline.Remaining();
    return left.tv_sec == 0 && left.tv_nsec == 0;
}

// A sleep on an object that other processes share lasts at most this long
// before the sleeper looks again. A process that dies between changing the
// word and waking its sleepers, a woken waiter that dies before taking its
// turn, or a holder that goes unseen (it called exec) would otherwise leave
// sleepers asleep beside an object they could have.
inline constexpr DWORD kSharedSleepSliceMilliseconds = 200;

// The next stretch of a wait's sleep: for an object shared with other
// processes, the earlier of the wait's deadline and one slice (of `slice`
// milliseconds) from now; else the wait's deadline itself.
class SleepSlice {
  public:
    SleepSlice(const Deadline& wait, bool shared, DWORD slice = kSharedSleepSliceMilliseconds)
        : slice_(Deadline::After(slice)), sliced_(shared && slice_.Before(wait)), wait_(wait) {}
    SleepSlice(const SleepSlice&) = delete;
    SleepSlice& operator=(const SleepSlice&) = delete;

    const Deadline& Until() const { return sliced_ ? slice_ : wait_; }
    // Whether this stretch ends where the wait itself must end.
    bool IsLast() const { return !sliced_; }

  private:
    Deadline slice_;
    bool sliced_;
    const Deadline& wait_;
};

// a + b for times whose nanoseconds are below one second.
timespec AddTimes(const timespec& a, const timespec& b);

}  // namespace linux_layer
