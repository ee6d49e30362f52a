#pragma once

#include <memory>

#include "linux/last_error.h"
#include "trace.h"

namespace linux_layer {

template <typename T>
InCall<T> FromHandleOfKind(HANDLE handle) {
    KernelObject* object = handle_table::Find(handle);
    if (object == nullptr) return {};
    if (object->Kind() != T::kKind) {
        handle_table::EndCall();
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    return InCall<T>(static_cast<T*>(object));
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
