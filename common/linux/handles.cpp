#include "linux/handles.h"

#include "linux/internal/kernel_object.h"
#include "trace.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (trace::Wraps()) return trace::WaitForSingleObject(handle, milliseconds);
    const auto object = linux_layer::FromHandle(handle);
    if (object == nullptr) return WAIT_FAILED;
    return static_cast<DWORD>(object->Wait(milliseconds));
}

BOOL CloseHandle(HANDLE handle) {
    trace::Closing(handle);
    return linux_layer::handle_table::Close(handle) ? TRUE : FALSE;
}
