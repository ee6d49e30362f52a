/*
 * Records the layer's calls: the wait, enter, leave and release wrappers make the real call inside
 * a RecordedCall, so that Wraps() is false during it, and turn the outcome into events and holds
 * on the calling thread's log. Acquiring calls read the clock after they return and releasing
 * calls before they start, so a mutex passed between threads does not seem held by both. The
 * wrappers share the names of the functions they record, so the real call needs its `::`.
 */
#include "trace/events.h"
#include "trace/handle_names.h"
#include "trace/holds.h"
#include "trace/recorders.h"
#include "trace/thread_log.h"
#include "trace/trace.h"

namespace trace {

namespace {

// Fixed words with nothing to escape, as WaitEnds writes them unescaped.
const char* WaitResult(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return "obtained";
        case WAIT_ABANDONED:
            return "abandoned";
        case WAIT_TIMEOUT:
            return "timed out";
        default:
            return "failed";
    }
}

TRACE_RECORDER DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    // Looked up before the wait, since closing the handle meanwhile would make its registry entry
    // let go of it.
    const Subject subject = SubjectOf(handle);
    ThreadLog& log = Log();
    WaitBegins(log, Now(), "wait", subject);
    DWORD result;
    {
        const RecordedCall call;
        result = ::WaitForSingleObject(handle, milliseconds);
    }
    // One reading ends the wait and begins the hold, so the two spans meet.
    const std::uint64_t end = Now();
    WaitEnds(log, end, WaitResult(result));
    if ((result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) && IsHeld(subject.kind)) {
        Subject held = subject;
        held.abandoned = result == WAIT_ABANDONED;
        BeginHold(log, held, end);
    }
    return result;
}

TRACE_RECORDER BOOL ReleaseMutex(HANDLE mutex) {
    const std::uint64_t at = Now();
    BOOL released;
    {
        const RecordedCall call;
        released = ::ReleaseMutex(mutex);
    }
    if (released) EndHold(Log(), mutex, at);
    return released;
}

TRACE_RECORDER BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
    const std::uint64_t at = Now();
    // The caller may pass null, but the event shows the count anyway.
    LONG previous = 0;
    BOOL released;
    {
        const RecordedCall call;
        released = ::ReleaseSemaphore(semaphore, release_count, &previous);
    }
    ThreadLog& log = Log();
    // Released takes a pointer to long, which LONG need not be.
    const long before = previous;
    Released(log, at, SubjectOf(semaphore), release_count, released ? &before : nullptr);
    if (!released) return FALSE;
    if (previous_count != nullptr) *previous_count = previous;
    // One hold ends per unit, and a thread tracks at most kTrackedHolds: releasing 1000 units
    // tries 16 times, and a try that finds no hold does nothing.
    for (LONG unit = 0; unit < release_count && unit < kTrackedHolds; ++unit) {
        EndHold(log, semaphore, at);
    }
    return TRUE;
}

TRACE_RECORDER void EnterCriticalSection(LPCRITICAL_SECTION section) {
    const Subject subject = SubjectOf(section);
    ThreadLog& log = Log();
    WaitBegins(log, Now(), "enter", subject);
    {
        const RecordedCall call;
        ::EnterCriticalSection(section);
    }
    const std::uint64_t end = Now();
    WaitEnds(log, end, "obtained");
    BeginHold(log, subject, end);
}

TRACE_RECORDER void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    const std::uint64_t at = Now();
    {
        const RecordedCall call;
        ::LeaveCriticalSection(section);
    }
    EndHold(Log(), section, at);
}

TRACE_RECORDER void RecordSignal(const char* call, HANDLE handle) {
    Signalled(Log(), Now(), call, SubjectOf(handle));
}

TRACE_RECORDER void RecordWideName(HANDLE handle, const char* kind, LPCWSTR name) {
    Remember(handle, kind, name);
}

TRACE_RECORDER void RecordClose(HANDLE handle) { Forget(handle); }

TRACE_RECORDER void RunRecordedThread(void (*procedure)(void*), void* argument) {
    procedure(argument);
    EndThreadLog();
}

TRACE_RECORDER void RecordHolderGone() {
    ThreadLog& log = Log();
    HolderGone(log, Now());
    Flush(log);
}

}  // namespace

constexpr LayerHooks kLayerRecorders{
    .outsideRecordedCall = OutsideRecordedCall,
    .waitForSingleObject = WaitForSingleObject,
    .releaseMutex = ReleaseMutex,
    .releaseSemaphore = ReleaseSemaphore,
    .enterCriticalSection = EnterCriticalSection,
    .leaveCriticalSection = LeaveCriticalSection,
    .signal = RecordSignal,
    .named = RecordWideName,
    .closing = RecordClose,
    .runThread = RunRecordedThread,
    .holderGone = RecordHolderGone,
};

}  // namespace trace
