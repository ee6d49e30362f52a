/*
 * Turns a relative wait into an absolute monotonic time, worked out once per started deadline and
 * then compared with fresh clock readings.
 */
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
    deadline.milliseconds_ = milliseconds;
    return deadline;
}

void Deadline::Start() const {
    if (infinite_ || started_) return;
    started_ = true;
    clock_gettime(CLOCK_MONOTONIC, &when_);
    when_.tv_sec += static_cast<time_t>(milliseconds_ / 1000);
    // Both parts stay below one second, so one carry is enough: 1500 ms from 10.7 s gives 11 s and
    // 1,200,000,000 ns, which becomes 12.2 s.
    when_.tv_nsec += static_cast<long>(milliseconds_ % 1000) * kNanosecondsPerMillisecond;
    if (when_.tv_nsec >= kNanosecondsPerSecond) {
        when_.tv_nsec -= kNanosecondsPerSecond;
        ++when_.tv_sec;
    }
}

bool Deadline::HasPassed() const {
    if (infinite_) return false;
    // Asking starts an unstarted deadline, so 0 ms has passed at once and a longer one still has
    // its full time.
    Start();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > when_.tv_sec ||
           (now.tv_sec == when_.tv_sec && now.tv_nsec >= when_.tv_nsec);
}

}  // namespace posix
