// Each thread's log: the events it has built and not yet written, collected
// without a lock and written out in one write when the log is full, when the
// thread ends, at a normal exit and after the events that must not wait
// (an instance-limit copy's capture, a holder gone). Also whether the thread
// is inside a recorded call, whose own public call is not recorded again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "trace/handle_names.h"

namespace trace {

// What a thread collects before one write: large, so that writes are rare.
constexpr std::size_t kLogCapacity = 64 * 1024;
constexpr int kTrackedHolds = 16;

struct ThreadLog {
    std::size_t used = 0;
    // The lane the events are on.
    long pid = 0;
    DWORD tid = 0;
    bool named = false;
    // The holds begun and not yet ended, oldest first.
    int holds = 0;
    Subject open[kTrackedHolds];
    char data[kLogCapacity];
};

// The traced process's id, set when the trace starts.
extern long g_pid;

// CLOCK_MONOTONIC in nanoseconds, the same clock in every process.
std::uint64_t Now();

// The calling thread's log, made at its first event; the main thread's lane
// is named "main" at once.
ThreadLog& Log();

// Writes out what `log` has collected.
void Flush(ThreadLog& log);

// At the end of a thread's procedure: its events are written out and its log
// let go of, before anyone waiting for the thread is woken.
void EndThreadLog();

// In a child made by fork(): what the forking thread had collected is the
// parent's to write.
void DropThreadLogInForkChild();

// Marks the calling thread as inside a recorded call for its scope.
class RecordedCall {
  public:
    RecordedCall();
    ~RecordedCall();
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;
};

}  // namespace trace
