#include "linux/internal/hand_off.h"

#include <algorithm>
#include <cstdint>

#include "linux/internal/sleep_cost.h"

namespace linux_layer {

namespace {

// The state word: the newest bucket's count (bits 0-7) and the one before
// (8-15), each stuck at its largest once full; the newest bucket's number
// (16-30); the mark (31); when the hand-off stands from, in microseconds
// (32-63).
constexpr std::uint32_t kFull = 0xFF;
constexpr std::uint32_t kBucketMask = 0x7FFF;

struct Fields {
    std::uint32_t newest = 0;
    std::uint32_t before = 0;
    std::uint32_t bucket = 0;
    bool marked = false;
    std::uint32_t start = 0;
};

Fields Decode(std::uint64_t state) {
    return Fields{static_cast<std::uint32_t>(state & 0xFF),
                  static_cast<std::uint32_t>((state >> 8) & 0xFF),
                  static_cast<std::uint32_t>((state >> 16) & kBucketMask), ((state >> 31) & 1) != 0,
                  static_cast<std::uint32_t>(state >> 32)};
}

std::uint64_t Encode(const Fields& fields) {
    if (fields.newest == 0 && fields.before == 0) return 0;
    return static_cast<std::uint64_t>(fields.newest) |
           static_cast<std::uint64_t>(fields.before) << 8 |
           static_cast<std::uint64_t>(fields.bucket) << 16 |
           static_cast<std::uint64_t>(fields.marked) << 31 |
           static_cast<std::uint64_t>(fields.start) << 32;
}

std::uint32_t BucketOf(std::uint64_t ns) {
    return static_cast<std::uint32_t>(ns / kBucketNs) & kBucketMask;
}
std::uint32_t Microseconds(std::uint64_t ns) { return static_cast<std::uint32_t>(ns / 1000); }
// a - b for microseconds that come round.
std::int32_t Later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// The fields as of `nowNs`'s bucket: counts of older buckets are forgotten,
// and so are those of a bucket ahead of this clock.
Fields Current(std::uint64_t state, std::uint64_t nowNs) {
    Fields fields = Decode(state);
    const std::uint32_t bucket = BucketOf(nowNs);
    const std::uint32_t age = (bucket - fields.bucket) & kBucketMask;
    if (age == 1) {
        fields.before = fields.newest;
        fields.newest = 0;
    } else if (age != 0) {
        fields.before = 0;
        fields.newest = 0;
    }
    fields.bucket = bucket;
    return fields;
}

bool Waits(const Fields& fields) { return fields.newest != 0 || fields.before != 0; }

bool Standing(const Fields& fields, std::uint64_t nowNs) {
    return Waits(fields) && Later(fields.start, Microseconds(nowNs)) <= 0;
}

std::uint32_t Added(std::uint32_t count) { return std::min(count + 1, kFull); }
std::uint32_t Taken(std::uint32_t count) {
    return count == 0 || count == kFull ? count : count - 1;
}

bool Starved(const HandOff::Waiter& waiter, std::uint64_t nowNs) {
    return nowNs - waiter.sinceNs >= kStarvingAfterNs;
}

// The start a waiter asks for at `nowNs`: when it starves, or now once it
// has (so that a wait of any length keeps the start within reach of now).
std::uint32_t StartFor(const HandOff::Waiter& waiter, std::uint64_t nowNs) {
    return Microseconds(Starved(waiter, nowNs) ? nowNs : waiter.sinceNs + kStarvingAfterNs);
}

// Past this, a start is renewed to now: starts compare as signed
// differences, so one that stood for half the field's range would turn.
constexpr std::int32_t kOldStartUs = 1 << 29;

// The start after a waiter that asks for `mine` (within reach of now, see
// StartFor): the earlier of the two, unless the word's has stood so long
// that it would soon turn.
std::uint32_t EarlierStart(const Fields& fields, std::uint32_t mine, std::uint64_t nowNs) {
    if (!Waits(fields) || Later(Microseconds(nowNs), fields.start) > kOldStartUs) return mine;
    return Later(mine, fields.start) < 0 ? mine : fields.start;
}

// A thread's pace of looking: the releases since it last looked, and how
// many it lets pass between looks, from how many came in kLookEveryNs before.
struct LookPace {
    std::uint64_t lastNs = 0;
    std::uint32_t since = 0;
    std::uint32_t every = 1;
};
constexpr std::uint32_t kMostReleasesBetweenLooks = 1024;
constinit thread_local LookPace t_pace;

}  // namespace

bool TimeToLook() { return ++t_pace.since >= t_pace.every; }

std::uint64_t ReleaseClock() {
    LookPace& pace = t_pace;
    const std::uint64_t nowNs = ClockNs(CLOCK_MONOTONIC);
    const std::uint64_t elapsed = nowNs - pace.lastNs;
    if (pace.lastNs != 0 && elapsed != 0) {
        const std::uint64_t every = pace.since * kLookEveryNs / elapsed;
        pace.every = static_cast<std::uint32_t>(
            std::clamp<std::uint64_t>(every, 1, kMostReleasesBetweenLooks));
    }
    pace.lastNs = nowNs;
    pace.since = 0;
    return nowNs;
}

bool HandOff::Stands(std::uint64_t nowNs) {
    std::uint64_t state = words_.state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kCountsMask) == 0) return false;
        Fields fields = Current(state, nowNs);
        const bool standing = Standing(fields, nowNs);
        if (standing || !fields.marked) return standing;
        // A mark the clock does not bear out: off, so that a waiter that may
        // barge need not look at the clock again.
        fields.marked = false;
        if (words_.state.compare_exchange_weak(state, Encode(fields), std::memory_order_relaxed)) {
            return false;
        }
    }
}

void HandOff::MarkIfStanding(std::uint64_t nowNs) {
    std::uint64_t state = words_.state.load(std::memory_order_relaxed);
    for (;;) {
        Fields fields = Current(state, nowNs);
        if (fields.marked || !Standing(fields, nowNs)) return;
        fields.marked = true;
        if (words_.state.compare_exchange_weak(state, Encode(fields), std::memory_order_relaxed)) {
            return;
        }
    }
}

void HandOff::Count(Waiter& waiter, std::uint64_t nowNs) {
    const std::uint32_t mine = StartFor(waiter, nowNs);
    waiter.takes = words_.takes.load(std::memory_order_relaxed);
    std::uint64_t state = words_.state.load(std::memory_order_relaxed);
    Fields fields;
    do {
        fields = Current(state, nowNs);
        fields.start = EarlierStart(fields, mine, nowNs);
        fields.newest = Added(fields.newest);
        fields.marked = Standing(fields, nowNs);
    } while (!words_.state.compare_exchange_weak(state, Encode(fields), std::memory_order_relaxed));
    waiter.counted = true;
    waiter.bucket = fields.bucket;
    waiter.twice = false;
}

void HandOff::Renew(Waiter& waiter, std::uint64_t nowNs) {
    const std::uint32_t mine = StartFor(waiter, nowNs);
    std::uint64_t state = words_.state.load(std::memory_order_relaxed);
    Fields fields;
    bool again = false;
    for (;;) {
        fields = Current(state, nowNs);
        const std::uint32_t start = EarlierStart(fields, mine, nowNs);
        again = fields.bucket != waiter.bucket;
        if (again) fields.newest = Added(fields.newest);
        const bool startMoved = start != fields.start;
        fields.start = start;
        const bool marked = Standing(fields, nowNs);
        if (!again && !startMoved && marked == fields.marked) return;
        fields.marked = marked;
        if (words_.state.compare_exchange_weak(state, Encode(fields), std::memory_order_relaxed)) {
            break;
        }
    }
    if (again) {
        waiter.twice = ((fields.bucket - waiter.bucket) & kBucketMask) == 1;
        waiter.bucket = fields.bucket;
    }
}

bool HandOff::MayQueue(const Waiter& waiter, std::uint64_t nowNs) {
    if (Starved(waiter, nowNs)) return true;
    if ((words_.takes.load(std::memory_order_relaxed) >> 1) != (waiter.takes >> 1)) return true;
    return !Standing(Current(words_.state.load(std::memory_order_relaxed), nowNs), nowNs);
}

void HandOff::HoldOff(const Waiter& waiter, const Deadline& deadline) {
    std::uint32_t takes = words_.takes.load(std::memory_order_relaxed);
    if ((takes >> 1) != (waiter.takes >> 1)) return;
    if ((takes & 1) == 0) {
        if (!words_.takes.compare_exchange_strong(takes, takes | 1, std::memory_order_relaxed)) {
            return;
        }
        takes |= 1;
    }
    const Deadline bound = Deadline::AtNs(waiter.sinceNs + kStarvingAfterNs);
    FutexWait(words_.takes, takes, bound.Before(deadline) ? bound : deadline, scope_);
}

void HandOff::Leave(const Waiter& waiter, bool took, std::uint64_t nowNs) {
    std::uint64_t state = words_.state.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
        Fields fields = Current(state, nowNs);
        const std::uint32_t age = (fields.bucket - waiter.bucket) & kBucketMask;
        if (age == 0) {
            fields.newest = Taken(fields.newest);
            if (waiter.twice) fields.before = Taken(fields.before);
        } else if (age == 1) {
            fields.before = Taken(fields.before);
        }
        // The first waiter to have the lock that began waiting after the
        // hand-off did, and had it before it starved, ends it: the sleepers
        // that waited before have had it (the queue is in the order of
        // falling asleep, and nobody barged since), and the queue moves
        // quickly. Barging again until the waiters left, which all came after
        // the hand-off began, may have starved. One that starved meanwhile
        // (its wake came late) leaves the hand-off to those still owed.
        if (took && Standing(fields, nowNs) && !Starved(waiter, nowNs) &&
            Later(Microseconds(waiter.sinceNs), fields.start) >= 0) {
            fields.start += static_cast<std::uint32_t>(kStarvingAfterNs / 1000);
        }
        fields.marked = Standing(fields, nowNs);
        next = Encode(fields);
    } while (!words_.state.compare_exchange_weak(state, next, std::memory_order_relaxed));
    if (!took && next != 0) return;
    // A take lets the waiter held off longest queue (the kernel wakes the
    // oldest sleeper first), so that they queue in the order they came; the
    // end of every wait lets them all go.
    std::uint32_t takes = words_.takes.load(std::memory_order_relaxed);
    while (!words_.takes.compare_exchange_weak(takes, takes + 2, std::memory_order_relaxed)) {
    }
    if ((takes & 1) == 0) return;
    if (FutexWake(words_.takes, next == 0 ? kWakeAll : 1, scope_) == 0 || next == 0) {
        // Nobody was asleep: the next take need not call the kernel. One
        // that holds off meanwhile and loses its mark here queues once it
        // starves.
        std::uint32_t marked = takes + 2;
        words_.takes.compare_exchange_strong(marked, marked & ~1u, std::memory_order_relaxed);
    }
}

}  // namespace linux_layer
