/*
 * Turns a wait's limit into an absolute CLOCK_MONOTONIC time, then compares such times or
 * subtracts the present from them. A relative limit becomes absolute at the first Start, When or
 * Remaining and stays fixed afterwards.
 */
#include "linux/internal/deadline.h"

namespace linux_layer {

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

Deadline Deadline::AtNs(std::uint64_t ns) {
    Deadline deadline;
    deadline.infinite_ = false;
    deadline.started_ = true;
    deadline.when_ = {static_cast<time_t>(ns / kNanosecondsPerSecond),
                      static_cast<long>(ns % kNanosecondsPerSecond)};
    return deadline;
}

timespec AddTimes(const timespec& a, const timespec& b) {
    timespec sum{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    // One carry suffices, since both nanosecond parts are below a second.
    if (sum.tv_nsec >= kNanosecondsPerSecond) {
        sum.tv_nsec -= kNanosecondsPerSecond;
        ++sum.tv_sec;
    }
    return sum;
}

void Deadline::Start() const {
    if (infinite_ || started_) return;
    started_ = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 1500 ms adds 1 s and 500,000,000 ns, keeping nanoseconds below a second for AddTimes.
    when_ = AddTimes(now, {static_cast<time_t>(milliseconds_ / 1000),
                           static_cast<long>(milliseconds_ % 1000) * kNanosecondsPerMillisecond});
}

bool Deadline::Before(const Deadline& other) const {
    // With both infinite the answer is false, and When is reached only for finite deadlines.
    if (infinite_) return false;
    if (other.infinite_) return true;
    const timespec& mine = When();
    const timespec& theirs = other.When();
    return mine.tv_sec < theirs.tv_sec ||
           (mine.tv_sec == theirs.tv_sec && mine.tv_nsec < theirs.tv_nsec);
}

timespec Deadline::Remaining() const {
    Start();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > when_.tv_sec || (now.tv_sec == when_.tv_sec && now.tv_nsec >= when_.tv_nsec)) {
        return {0, 0};
    }
    timespec left{when_.tv_sec - now.tv_sec, when_.tv_nsec - now.tv_nsec};
    // Borrows a second: 5.1 s minus 3.4 s gives 2 s and -300,000,000 ns, then 1 s and 700,000,000
    // ns.
    if (left.tv_nsec < 0) {
        left.tv_nsec += kNanosecondsPerSecond;
        --left.tv_sec;
    }
    return left;
}

}  // namespace linux_layer
