#include "linux/critical_section.h"

#include "linux/internal/fatal.h"
#include "linux/internal/trace_hooks.h"
#include "linux/threads.h"

namespace {

// A process-local default mutex fails only when the section was never
// initialised, was deleted or written over, or is deleted while held: a bug,
// and carrying on would take the failure for a hold the thread does not have.
void Check(const char* call, int result) {
    if (result != 0) linux_layer::FailFatally(call, result);
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    Check("pthread_mutex_init", pthread_mutex_init(&section->mutex, nullptr));
    section->owner.store(0, std::memory_order_relaxed);
    section->recursion = 0;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    Check("pthread_mutex_destroy", pthread_mutex_destroy(&section->mutex));
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (trace::LayerWraps()) {
        return trace::g_layerHooks->enterCriticalSection(section);
    }
    const DWORD self = GetCurrentThreadId();
    // Only this thread can have stored its own id, so a relaxed read suffices.
    if (section->owner.load(std::memory_order_relaxed) == self) {
        ++section->recursion;
        return;
    }
    Check("pthread_mutex_lock", pthread_mutex_lock(&section->mutex));
    section->owner.store(self, std::memory_order_relaxed);
    section->recursion = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (trace::LayerWraps()) {
        return trace::g_layerHooks->leaveCriticalSection(section);
    }
    if (section->owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
    if (--section->recursion > 0) return;
    section->owner.store(0, std::memory_order_relaxed);
    Check("pthread_mutex_unlock", pthread_mutex_unlock(&section->mutex));
}
