// The holds a thread has begun and not yet ended, as spans on its lane: a
// critical section from entered to left, a mutex from the wait's result to
// ReleaseMutex, a semaphore unit from the wait's result to ReleaseSemaphore
// on the same thread. The spans of a lane nest, so a hold that ends before a
// later one ends that one too, which then begins again at once. Holds deeper
// than kTrackedHolds go unrecorded.
#pragma once

#include <cstdint>

#include "trace/handle_names.h"
#include "trace/thread_log.h"

namespace trace {

void BeginHold(ThreadLog& log, const Subject& subject, std::uint64_t at);

// Ends the newest hold of `key`, if this thread has one.
void EndHold(ThreadLog& log, const void* key, std::uint64_t at);

// Whether an object of `kind` is held once waited for (a mutex, a semaphore's
// unit) or only waited for (an event).
bool IsHeld(const char* kind);

}  // namespace trace
