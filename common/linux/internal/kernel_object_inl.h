#pragma once

#include "linux/last_error.h"

namespace linux_layer {

template <typename T>
T* FromHandleOfKind(HANDLE handle, ObjectKind kind) {
    KernelObject* object = FromHandle(handle);
    if (object == nullptr) return nullptr;
    if (object->Kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T*>(object);
}

}  // namespace linux_layer
