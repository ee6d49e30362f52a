// The run's timeline. With SYNC_DEMOS_TRACE naming a directory, a program
// writes there one trace file in the trace-event JSON format, named after the
// program and its process id: waits, holds, printed lines and signals, one
// lane per thread. Without it every hook below is a single branch on a flag
// that is set before any global object is constructed.
//
// The hooks sit at the public calls. A wrapping hook reads
//     if (trace::Wraps()) return trace::Call(arguments);
// where trace::Call records around a call of the same public function, during
// which Wraps() is false on that thread.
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

// True in a traced process; written only before the programs' globals exist.
extern bool g_on;

// Whether the program traces itself when SYNC_DEMOS_TRACE asks: true, unless
// the program defines it false (named_objects, a look that writes nothing).
extern bool g_tracesItself;

// The recording side is out of line and cold, so that an untraced call keeps
// its inlining and layout: the branch is all that is left of a hook.
#define TRACE_RECORDER [[gnu::cold, gnu::noinline]]

// True on a hook's thread unless it is already inside a recorded call.
TRACE_RECORDER bool OutsideRecordedCall();
inline bool Wraps() { return __builtin_expect(g_on, false) && OutsideRecordedCall(); }

// The recording counterparts of the public calls.
TRACE_RECORDER DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
TRACE_RECORDER BOOL ReleaseMutex(HANDLE mutex);
TRACE_RECORDER BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);
TRACE_RECORDER void EnterCriticalSection(LPCRITICAL_SECTION section);
TRACE_RECORDER void LeaveCriticalSection(LPCRITICAL_SECTION section);
// `print` is the frame's PrintLabelLine, which the layer does not link.
TRACE_RECORDER void PrintLabelLine(const char* label, void (*print)(const char*));

// Instants: a call that changes an object's state without waiting.
TRACE_RECORDER void RecordSignal(const char* call, HANDLE handle);
inline void Signal(const char* call, HANDLE handle) {
    if (__builtin_expect(g_on, false)) RecordSignal(call, handle);
}

// Remembers the kind and name of the object behind `handle` for the trace,
// and returns `handle`. A null handle (a failed creation) is passed through.
TRACE_RECORDER void RecordName(HANDLE handle, const char* kind, LPCWSTR name);
TRACE_RECORDER void RecordName(HANDLE handle, const char* kind, const char* name);
template <typename Name>
HANDLE Named(HANDLE handle, const char* kind, Name name) {
    if (g_on && handle != nullptr) RecordName(handle, kind, name);
    return handle;
}
// The handle is gone; a later object may get the same value.
TRACE_RECORDER void RecordClose(HANDLE handle);
inline void Closing(HANDLE handle) {
    if (__builtin_expect(g_on, false)) RecordClose(handle);
}

// Runs a thread's procedure, its events written out before the thread is
// seen to finish.
TRACE_RECORDER void RunRecordedThread(void (*procedure)(void*), void* argument);
inline void RunThread(void (*procedure)(void*), void* argument) {
    if (__builtin_expect(g_on, false)) return RunRecordedThread(procedure, argument);
    procedure(argument);
}

// An instance-limit copy captured its object or was refused; returns
// `captured`. A capture is written out at once: the copy then waits for a key
// and may well be killed meanwhile.
TRACE_RECORDER void RecordInstanceOutcome(BOOL captured);
inline BOOL InstanceOutcome(BOOL captured) {
    if (__builtin_expect(g_on, false)) RecordInstanceOutcome(captured);
    return captured;
}

// A sleeper found that a holder had gone (ended or called exec) and took
// back what it held.
TRACE_RECORDER void RecordWatchedProcessEnd();
inline void WatchedProcessEnded() {
    if (__builtin_expect(g_on, false)) RecordWatchedProcessEnd();
}

}  // namespace trace

#endif
