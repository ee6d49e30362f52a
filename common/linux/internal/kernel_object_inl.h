/*
 * Resolves a handle to an object of one expected kind for the length of a call, and builds new
 * objects behind handles.
 */
#pragma once

#include <memory>

#include "linux/internal/internal_only.h"
#include "linux/internal/trace_hooks.h"
#include "linux/last_error.h"

namespace linux_layer {

template <typename T>
[[gnu::always_inline]] inline InCall<T> FromHandleOfKind(HANDLE handle) {
    std::uint32_t level = 0;
    KernelObject* object = handle_table::Find(handle, level);
    if (object == nullptr) return {};
    if (object->Kind() != T::kKind) {
        // No InCall will carry this level, so it is given back here.
        handle_table::EndCall(level);
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    return InCall<T>(static_cast<T*>(object), level);
}

template <typename T, typename... Arguments>
HANDLE CreateObject(LPCWSTR name, const Arguments&... arguments) {
    auto object = std::make_unique<T>();
    bool existed = false;
    if (!object->Open(name, arguments..., existed)) return nullptr;
    // Written on success too: a non-null handle with ERROR_ALREADY_EXISTS means the name's
    // existing state was opened.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    const HANDLE handle = ToHandle(object.release());
    if (trace::LayerOn() && handle != nullptr)
        trace::g_layerHooks->named(handle, KindName(T::kKind), name);
    return handle;
}

}  // namespace linux_layer
