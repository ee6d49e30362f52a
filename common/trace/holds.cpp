/*
 * Keeps log.open as a stack that matches the hold spans open on the lane, oldest first.
 */
#include "trace/holds.h"

#include <cstring>

#include "trace/events.h"

namespace trace {

void BeginHold(ThreadLog& log, const Subject& subject, std::uint64_t at) {
    if (log.holds == kTrackedHolds) return;
    log.open[log.holds++] = subject;
    HoldBegins(log, at, subject);
}

void EndHold(ThreadLog& log, const void* key, std::uint64_t at) {
    int found = log.holds - 1;
    while (found >= 0 && log.open[found].key != key) --found;
    if (found < 0) return;
    // With A, B and C open and A ended, three ends are written, then B and C move down a place and
    // begin again, all at `at`.
    for (int i = log.holds - 1; i >= found; --i) SpanEnds(log, at);
    for (int i = found + 1; i < log.holds; ++i) {
        log.open[i - 1] = log.open[i];
        HoldBegins(log, at, log.open[i]);
    }
    --log.holds;
}

bool IsHeld(const char* kind) {
    return std::strcmp(kind, "mutex") == 0 || std::strcmp(kind, "semaphore") == 0;
}

}  // namespace trace
