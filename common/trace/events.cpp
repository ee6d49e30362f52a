/*
 * Builds each trace event on an Event object, whose destructor ends the line. Field takes its
 * value as already escaped, so it gets fixed words here, while program names, thread names and
 * labels go through Text, which escapes and cuts them. A begin and its end share no id: an end
 * closes the newest span open on its lane, so callers must end spans in reverse order.
 */
#include "trace/events.h"

#include "trace/event_builder.h"

namespace trace {

void ProcessNamed(ThreadLog& log, std::uint64_t at, const char* program) {
    Event(log, 'M', at).Field("name", "process_name").Args().Text("name", program);
}

void ThreadNamed(ThreadLog& log, std::uint64_t at, const char* name) {
    // Keeps PrintLabelLine from naming the lane again after a later label.
    log.named = true;
    Event(log, 'M', at).Field("name", "thread_name").Args().Text("name", name);
}

void WaitBegins(ThreadLog& log, std::uint64_t at, std::string_view call, const Subject& subject) {
    Event(log, 'B', at).Field("cat", "wait").Name(call, subject).Args().About(subject);
}

void WaitEnds(ThreadLog& log, std::uint64_t at, const char* result) {
    Event(log, 'E', at).Args().Field("result", result);
}

void HoldBegins(ThreadLog& log, std::uint64_t at, const Subject& subject) {
    Event(log, 'B', at).Field("cat", "hold").Name("hold", subject).Args().About(subject);
}

void PrintBegins(ThreadLog& log, std::uint64_t at, const char* label) {
    Event(log, 'B', at).Field("cat", "print").Text("name", label).Args().Text("text", label);
}

void SpanEnds(ThreadLog& log, std::uint64_t at) { Event(log, 'E', at); }

void Signalled(ThreadLog& log, std::uint64_t at, const char* call, const Subject& subject) {
    Event(log, 'i', at)
        .Field("s", "t")
        .Field("cat", "signal")
        .Name(call, subject)
        .Args()
        .About(subject);
}

void Released(ThreadLog& log, std::uint64_t at, const Subject& subject, long count,
              const long* previous) {
    // A named object rather than a chain, since "previous" is added only on success; the event
    // ends at the closing brace.
    Event event(log, 'i', at);
    event.Field("s", "t").Field("cat", "signal").Name("ReleaseSemaphore", subject).Args();
    event.About(subject).Count("count", count);
    if (previous != nullptr) event.Count("previous", *previous);
    event.Field("result", previous != nullptr ? "released" : "failed");
}

void HolderGone(ThreadLog& log, std::uint64_t at) {
    Event(log, 'i', at).Field("s", "t").Field("cat", "layer").Field("name", "holder gone");
}

void CaptureOutcome(ThreadLog& log, std::uint64_t at, bool captured) {
    Event(log, 'i', at)
        .Field("s", "t")
        .Field("cat", "instance")
        .Field("name", captured ? "captured" : "refused");
}

void ProcessExit(ThreadLog& log, std::uint64_t at) {
    // The scope "p" marks the whole process, where "t" above marks one lane.
    Event(log, 'i', at).Field("s", "p").Field("cat", "process").Field("name", "exit");
}

}  // namespace trace
