#include "posix/kernel_object.h"

#include <cstdint>

#include "posix/handles.h"

namespace posix {

KernelObject::~KernelObject() { mark_ = 0; }

KernelObject* FromHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        reinterpret_cast<std::uintptr_t>(handle) % alignof(KernelObject) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* object = static_cast<KernelObject*>(handle);
    if (object->mark_ != KernelObject::kLiveMark) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

}  // namespace posix
