#include "posix/deadline.h"

namespace posix {

namespace {
constexpr long kNanosecondsPerSecond = 1'000'000'000L;
constexpr long kNanosecondsPerMillisecond = 1'000'000L;
}  // namespace

Deadline Deadline::After(DWORD milliseconds) {
    Deadline deadline;
    if (milliseconds == INFINITE) return deadline;
    deadline.infinite_ = false;
    clock_gettime(CLOCK_MONOTONIC, &deadline.when_);
    deadline.when_.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.when_.tv_nsec += static_cast<long>(milliseconds % 1000) * kNanosecondsPerMillisecond;
    if (deadline.when_.tv_nsec >= kNanosecondsPerSecond) {
        deadline.when_.tv_nsec -= kNanosecondsPerSecond;
        ++deadline.when_.tv_sec;
    }
    return deadline;
}

bool Deadline::HasPassed() const {
    if (infinite_) return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > when_.tv_sec ||
           (now.tv_sec == when_.tv_sec && now.tv_nsec >= when_.tv_nsec);
}

}  // namespace posix
