// A point on the monotonic clock by which a wait must end, or none.
#pragma once

#include <time.h>

#include "posix/win32_types.h"

namespace posix {

class Deadline {
  public:
    // The deadline `milliseconds` from its start; INFINITE means no deadline.
    // Reading the clock costs more than an uncontended wait, so it is read
    // only once a wait knows it cannot succeed at once: the wait calls Start
    // then, and When and Remaining start the deadline if it has not started.
    static Deadline After(DWORD milliseconds);
    static Deadline Never() { return Deadline(); }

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

// a + b for times whose nanoseconds are below one second.
timespec AddTimes(const timespec& a, const timespec& b);

}  // namespace posix
