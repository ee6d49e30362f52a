// The frame's recorders (trace.h).
#include "trace/events.h"
#include "trace/handle_names.h"
#include "trace/thread_log.h"
#include "trace/trace.h"

namespace trace {

void PrintLabelLine(const char* label, void (*print)(const char*)) {
    ThreadLog& log = Log();
    // A worker's lane takes the name of the label it prints.
    if (!log.named) ThreadNamed(log, Now(), label);
    PrintBegins(log, Now(), label);
    {
        const RecordedCall call;
        print(label);
    }
    SpanEnds(log, Now());
}

void RecordName(HANDLE handle, const char* kind, const char* name) { Remember(handle, kind, name); }

void RecordInstanceOutcome(BOOL captured) {
    ThreadLog& log = Log();
    CaptureOutcome(log, Now(), captured != FALSE);
    Flush(log);
}

}  // namespace trace
