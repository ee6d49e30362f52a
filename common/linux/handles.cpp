/*
 * Turns handles into objects that do their own waiting, and passes closes to the handle table.
 */
#include "linux/handles.h"

#include "linux/internal/kernel_object.h"
#include "linux/internal/trace_hooks.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (trace::LayerWraps()) {
        return trace::g_layerHooks->waitForSingleObject(handle, milliseconds);
    }
    const auto object = linux_layer::FromHandle(handle);
    if (object == nullptr) return WAIT_FAILED;
    return static_cast<DWORD>(object->Wait(milliseconds));
}

BOOL CloseHandle(HANDLE handle) {
    // The hook runs first, while the handle has not yet been closed.
    if (trace::LayerOn()) trace::g_layerHooks->closing(handle);
    return linux_layer::handle_table::Close(handle) ? TRUE : FALSE;
}
