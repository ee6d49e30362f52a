/*
 * Checks an object's recorded kind before the downcast, because static_cast checks nothing at run
 * time; `kind` must therefore be the one T's constructor passes.
 */
#pragma once

#include "posix/last_error.h"

namespace posix {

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

}  // namespace posix
