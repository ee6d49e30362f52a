// The run's timeline. With SYNC_DEMOS_TRACE naming a directory, a program
// writes there one trace file in the trace-event JSON format, named after the
// program and its process id: waits, holds, printed lines and signals, one
// lane per thread. Without it every hook below is a single branch on a flag
// that is set before any global object is constructed.
//
// These are the frame's and the framework's hooks. The layer's public calls
// have their own, of plain types (linux/internal/trace_hooks.h), which the
// trace writer (the rest of this directory) fills in at the same time. A
// program traces itself when it links sync_trace (CMakeLists.txt here).
//
// A wrapping hook reads
//     if (trace::Wraps()) return trace::Call(arguments);
// where trace::Call records around a call of the same function, during which
// Wraps() is false on that thread.
#pragma once

#include "platform.h"

#if defined(_WIN32)

// The Windows build traces nothing; the hooks compile away.
namespace trace {
inline bool Wraps() { return false; }
inline void PrintLabelLine(const char*, void (*)(const char*)) {}
inline HANDLE Named(HANDLE handle, const char*, const char*) { return handle; }
inline BOOL InstanceOutcome(BOOL captured) { return captured; }
}  // namespace trace

#else

namespace trace {

// True in a traced process; written only before the programs' globals exist,
// and false again in a child made by fork(), which is not traced.
extern bool g_on;

// The recording side is out of line and cold, so that an untraced call keeps
// its inlining and layout: the branch is all that is left of a hook.
#define TRACE_RECORDER [[gnu::cold, gnu::noinline]]

// True on a hook's thread unless it is already inside a recorded call.
TRACE_RECORDER bool OutsideRecordedCall();
inline bool Wraps() { return __builtin_expect(g_on, false) && OutsideRecordedCall(); }

// `print` is the frame's PrintLabelLine, which the platform library does not link.
TRACE_RECORDER void PrintLabelLine(const char* label, void (*print)(const char*));

// Remembers the kind and name of the object behind `handle` for the trace,
// and returns `handle`. A null handle (a failed creation) is passed through.
TRACE_RECORDER void RecordName(HANDLE handle, const char* kind, const char* name);
inline HANDLE Named(HANDLE handle, const char* kind, const char* name) {
    if (g_on && handle != nullptr) RecordName(handle, kind, name);
    return handle;
}

// An instance-limit copy captured its object or was refused; returns
// `captured`. A capture is written out at once: the copy then waits for a key
// and may well be killed meanwhile.
TRACE_RECORDER void RecordInstanceOutcome(BOOL captured);
inline BOOL InstanceOutcome(BOOL captured) {
    if (__builtin_expect(g_on, false)) RecordInstanceOutcome(captured);
    return captured;
}

}  // namespace trace

#endif
