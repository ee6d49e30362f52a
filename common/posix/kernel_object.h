// What a HANDLE refers to: one object of the layer, reached through a pointer
// that is checked for its mark before use, so that NULL, INVALID_HANDLE_VALUE
// or a stray value is refused with ERROR_INVALID_HANDLE instead of being
// dereferenced blindly. As on the original platform, closing a handle while
// another thread still waits on it is the caller's error.
#pragma once

#include <cstdint>

#include "posix/deadline.h"
#include "posix/win32_types.h"

namespace posix {

enum class ObjectKind : std::uint32_t { kThread = 1, kEvent = 2, kMutex = 3, kSemaphore = 4 };

// The outcome of a wait, before it is turned into a WAIT_* value.
enum class WaitOutcome { kObtained, kAbandoned, kTimedOut, kFailed };

class KernelObject {
  public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }

    // Waits until the object is obtained (what that means depends on its kind)
    // or the deadline passes.
    virtual WaitOutcome Wait(const Deadline& deadline) = 0;

  private:
    static constexpr std::uint32_t kLiveMark = 0x4B4F424A;  // "KOBJ"
    friend KernelObject* FromHandle(HANDLE handle);
    std::uint32_t mark_ = kLiveMark;
    ObjectKind kind_;
};

inline HANDLE ToHandle(KernelObject* object) { return object; }

// The object behind `handle`, or null (with ERROR_INVALID_HANDLE set) when the
// handle is not a live object of the layer.
KernelObject* FromHandle(HANDLE handle);

// As FromHandle, and also null (ERROR_INVALID_HANDLE) when the object is of
// another kind.
template <typename T>
T* FromHandleOfKind(HANDLE handle, ObjectKind kind);

}  // namespace posix

#include "posix/kernel_object_inl.h"
