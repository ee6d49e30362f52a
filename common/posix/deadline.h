// A point on the monotonic clock by which a wait must end, or none.
#pragma once

#include <time.h>

#include "posix/win32_types.h"

namespace posix {

class Deadline {
  public:
    // The deadline `milliseconds` from now; INFINITE means no deadline.
    static Deadline After(DWORD milliseconds);
    static Deadline Never() { return Deadline(); }

    bool IsInfinite() const { return infinite_; }
    // True once the monotonic clock has reached the deadline.
    bool HasPassed() const;
    // The absolute CLOCK_MONOTONIC time; only meaningful when not infinite.
    const timespec& When() const { return when_; }

  private:
    Deadline() = default;
    bool infinite_ = true;
    timespec when_{};
};

}  // namespace posix
