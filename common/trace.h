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

// True on a hook's thread unless it is already inside a recorded call.
bool OutsideRecordedCall();
inline bool Wraps() { return g_on && OutsideRecordedCall(); }

// The recording counterparts of the public calls.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseMutex(HANDLE mutex);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
// `print` is the frame's PrintLabelLine, which the layer does not link.
void PrintLabelLine(const char* label, void (*print)(const char*));

// Instants: a call that changes an object's state without waiting.
void RecordSignal(const char* call, HANDLE handle);
inline void Signal(const char* call, HANDLE handle) {
    if (g_on) RecordSignal(call, handle);
}

// Remembers the kind and name of the object behind `handle` for the trace,
// and returns `handle`. A null handle (a failed creation) is passed through.
void RecordName(HANDLE handle, const char* kind, LPCWSTR name);
void RecordName(HANDLE handle, const char* kind, const char* name);
template <typename Name>
HANDLE Named(HANDLE handle, const char* kind, Name name) {
    if (g_on && handle != nullptr) RecordName(handle, kind, name);
    return handle;
}
// The handle is gone; a later object may get the same value.
void RecordClose(HANDLE handle);
inline void Closing(HANDLE handle) {
    if (g_on) RecordClose(handle);
}

// Runs a thread's procedure, its events written out before the thread is
// seen to finish.
void RunRecordedThread(void (*procedure)(void*), void* argument);
inline void RunThread(void (*procedure)(void*), void* argument) {
    if (g_on) return RunRecordedThread(procedure, argument);
    procedure(argument);
}

// An instance-limit copy captured its object or was refused; returns
// `captured`. A capture is written out at once: the copy then waits for a key
// and may well be killed meanwhile.
void RecordInstanceOutcome(BOOL captured);
inline BOOL InstanceOutcome(BOOL captured) {
    if (g_on) RecordInstanceOutcome(captured);
    return captured;
}

// The layer's watcher saw a watched process end.
void RecordWatchedProcessEnd();
inline void WatchedProcessEnded() {
    if (g_on) RecordWatchedProcessEnd();
}

}  // namespace trace

#endif
