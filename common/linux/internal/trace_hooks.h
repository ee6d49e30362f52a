// How the layer's public calls reach a trace of the run. The layer writes no
// trace itself and knows nothing of how one is written: when SYNC_DEMOS_TRACE
// asks for a trace, the trace writer above the layer points g_layerHooks at its
// recorders before any global object of the programs is constructed, and
// never changes it after, but for setting it back to null in a child made by
// fork(), which is not traced. In an untraced process it stays null, and each hook
// is one branch on it.
//
// A wrapping hook reads
//     if (trace::LayerWraps()) return trace::g_layerHooks->call(arguments);
// where the recorder records around a call of the same public function, during
// which LayerWraps() is false on that thread.
#pragma once

#include "linux/critical_section.h"
#include "linux/internal/internal_only.h"
#include "linux/win32_types.h"

namespace trace {

struct LayerHooks {
    // False on a thread inside a recorded call.
    bool (*outsideRecordedCall)();

    // Each records around a call of the public function of its name.
    DWORD (*waitForSingleObject)(HANDLE handle, DWORD milliseconds);
    BOOL (*releaseMutex)(HANDLE mutex);
    BOOL (*releaseSemaphore)(HANDLE semaphore, LONG release_count, LPLONG previous_count);
    void (*enterCriticalSection)(LPCRITICAL_SECTION section);
    void (*leaveCriticalSection)(LPCRITICAL_SECTION section);

    // A call that changes an object's state without waiting (SetEvent, ResetEvent).
    void (*signal)(const char* call, HANDLE handle);
    // A new object's handle, with its kind and its name (null when unnamed).
    void (*named)(HANDLE handle, const char* kind, LPCWSTR name);
    // The handle is gone; a later object may get the same value.
    void (*closing)(HANDLE handle);
    // Runs a thread's procedure, its events written out before the thread is
    // seen to finish.
    void (*runThread)(void (*procedure)(void*), void* argument);
    // A sleeper found that a holder had gone (ended or called exec) and took
    // back what it held.
    void (*holderGone)();
};

// The recorders of a traced process, or null.
extern const LayerHooks* g_layerHooks;

inline bool LayerOn() { return __builtin_expect(g_layerHooks != nullptr, false); }

// True when the calling thread's public call is to be recorded around.
inline bool LayerWraps() { return LayerOn() && g_layerHooks->outsideRecordedCall(); }

}  // namespace trace
