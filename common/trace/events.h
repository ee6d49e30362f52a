// The events of a trace, one function each: what the recorders write into a
// thread's log, and all that a reader of the file sees of them. Spans are
// "B" and "E" pairs on one lane; instants are "i"; "M" names a lane or the
// process.
#pragma once

#include <cstdint>
#include <string_view>

#include "trace/handle_names.h"
#include "trace/thread_log.h"

namespace trace {

void ProcessNamed(ThreadLog& log, std::uint64_t at, const char* program);
// Names the thread's lane; a lane is named once.
void ThreadNamed(ThreadLog& log, std::uint64_t at, const char* name);

// A wait span, named by `call` ("wait", or "enter" for a critical section)
// and the subject, ended with the wait's result.
void WaitBegins(ThreadLog& log, std::uint64_t at, std::string_view call, const Subject& subject);
void WaitEnds(ThreadLog& log, std::uint64_t at, const char* result);
// A hold span (holds.h says when they begin and end).
void HoldBegins(ThreadLog& log, std::uint64_t at, const Subject& subject);
// A printed line's span, named by its text.
void PrintBegins(ThreadLog& log, std::uint64_t at, const char* label);
// Ends the lane's newest span.
void SpanEnds(ThreadLog& log, std::uint64_t at);

// A call that changes an object's state without waiting (SetEvent, ResetEvent).
void Signalled(ThreadLog& log, std::uint64_t at, const char* call, const Subject& subject);
// A ReleaseSemaphore of `count` units; `previous` is the count before it, or
// null when the call failed.
void Released(ThreadLog& log, std::uint64_t at, const Subject& subject, long count,
              const long* previous);
// A sleeper found a holder of its object gone (ended or exec'd) and took back
// what it held.
void HolderGone(ThreadLog& log, std::uint64_t at);
// An instance-limit copy captured its object or was refused.
void CaptureOutcome(ThreadLog& log, std::uint64_t at, bool captured);
// The process's normal end: the last event of the file.
void ProcessExit(ThreadLog& log, std::uint64_t at);

}  // namespace trace
