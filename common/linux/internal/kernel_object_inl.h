#pragma once

#include <memory>

#include "linux/last_error.h"
#include "trace.h"

namespace linux_layer {

template <typename T>
T* FromHandleOfKind(HANDLE handle) {
    KernelObject* object = FromHandle(handle);
    if (object == nullptr) return nullptr;
    if (object->Kind() != T::kKind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T*>(object);
}

template <typename T, typename... Arguments>
HANDLE CreateObject(LPCWSTR name, const Arguments&... arguments) {
    auto object = std::make_unique<T>();
    bool existed = false;
    if (!object->Open(name, arguments..., existed)) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return trace::Named(ToHandle(object.release()), KindName(T::kKind), name);
}

}  // namespace linux_layer
