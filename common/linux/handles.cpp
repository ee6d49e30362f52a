/*
 * Passes a wait to the object behind the handle, or to the trace hooks while they wrap calls, and
 * a close to the handle table.
 */
#include "linux/handles.h"

#include "linux/internal/kernel_object.h"
#include "linux/internal/trace_hooks.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (linux_layer::trace::Wraps()) {
        return linux_layer::trace::g_hooks->waitForSingleObject(handle, milliseconds);
    }
    const auto object = linux_layer::FromHandle(handle);
    if (object == nullptr) return WAIT_FAILED;
    return static_cast<DWORD>(object->Wait(milliseconds));
}

BOOL CloseHandle(HANDLE handle) {
    // Told first, before the table lets the handle go.
    if (linux_layer::trace::On()) linux_layer::trace::g_hooks->closing(handle);
    return linux_layer::handle_table::Close(handle) ? TRUE : FALSE;
}
