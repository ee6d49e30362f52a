// What a HANDLE refers to: one object of the layer, reached through the
// process's handle table (linux/internal/handle_table.h), never through the value itself.
//
// What a caller may rely on:
// - A handle's value is not an address and is never dereferenced. NULL,
//   INVALID_HANDLE_VALUE, any value this process was never given, a handle
//   that has been closed (also after its slot holds a new handle: a slot does
//   not give the same value twice in 2^32 uses) and a handle of another kind
//   than the call takes are refused with ERROR_INVALID_HANDLE.
// - Finding a handle's object takes no lock, so calls on different handles,
//   or on one handle from several threads, never wait for each other there.
// - In a child process made by fork every handle from before the fork is
//   refused with ERROR_INVALID_HANDLE (the detail says it was inherited through
//   fork), since the threads and the state behind them are the parent's; only
//   CloseHandle accepts one, and frees it. The child opens objects again.
// - At most 65535 handles are open at once; creating one more fails with
//   ERROR_TOO_MANY_OPEN_FILES.
// - Closing a handle while another thread is inside a call on it frees no
//   memory that call uses: the object stays until the last such call returns,
//   and a call that had found the object goes on with that object, never with
//   one that takes the handle's slot later. A wait goes on waiting on its
//   object until its limit, or until someone who still holds the object (a
//   process that has the name open) signals it; a release or a set completes.
//   A call that starts after the close is refused with ERROR_INVALID_HANDLE.
//   As on the original platform, a program that closes a handle another thread
//   still uses has a bug of its own: which of the two happens first is
//   whatever the threads' timing makes it. The object is deleted by the end of
//   the last such call (by the outermost call of its thread, when the call was
//   a signal handler's inside another); calls that never used it pay nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linux/internal/deadline.h"
#include "linux/internal/handle_table.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/object_kind.h"
#include "linux/win32_types.h"

namespace linux_layer {

// The outcome of a wait; each is the WAIT_* value it stands for, so that the
// public call returns it without a translation.
enum class WaitOutcome : DWORD {
    kObtained = WAIT_OBJECT_0,
    kAbandoned = WAIT_ABANDONED,
    kTimedOut = WAIT_TIMEOUT,
    kFailed = WAIT_FAILED,
};

// Every class of object gives its kind as `static constexpr ObjectKind kKind`.
class KernelObject {
  public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }

    // Waits until the object is obtained (what that means depends on its kind)
    // or `milliseconds` have passed (INFINITE: no limit). A kind that can
    // succeed at once tries before it makes its deadline.
    virtual WaitOutcome Wait(DWORD milliseconds) = 0;

    // What closing the handle does at once, in the closing thread, while calls
    // that found the object may go on (the deletion waits for them). Called
    // once, by CloseHandle only.
    virtual void OnClose() {}

  private:
    ObjectKind kind_;
};

// A new handle that owns `object`. When the table is full the object is
// deleted and the result is null, with the last error set.
HANDLE ToHandle(KernelObject* object);

// An object found through a handle, kept from deletion until this ends (see
// handle_table.h); null when the handle was refused.
template <typename T>
class InCall {
  public:
    InCall() = default;
    // `object` was found by handle_table::Find at `level`, which marked it in use.
    InCall(T* object, std::uint32_t level) : object_(object), level_(level) {}
    [[gnu::always_inline]] ~InCall() {
        if (object_ != nullptr) handle_table::EndCall(level_);
    }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

    T* operator->() const { return object_; }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }

  private:
    T* object_ = nullptr;
    std::uint32_t level_ = 0;
};

// The object behind `handle`, or null (with ERROR_INVALID_HANDLE set) when the
// handle is not open in this process.
[[gnu::always_inline]] inline InCall<KernelObject> FromHandle(HANDLE handle) {
    std::uint32_t level = 0;
    KernelObject* object = handle_table::Find(handle, level);
    return InCall<KernelObject>(object, level);
}

// As FromHandle, and also null (ERROR_INVALID_HANDLE) when the object is not
// of T's kind.
template <typename T>
[[gnu::always_inline]] inline InCall<T> FromHandleOfKind(HANDLE handle);

// What CreateEventW, CreateMutexW and CreateSemaphoreW do once their
// arguments are checked: a new T opened by `Open(name, arguments..., existed)`,
// then ERROR_ALREADY_EXISTS when it opened an existing object (else no error),
// and a handle for it, named for the trace. Null with the last error set when
// the open fails or no handle is left.
template <typename T, typename... Arguments>
HANDLE CreateObject(LPCWSTR name, const Arguments&... arguments);

}  // namespace linux_layer

#include "linux/internal/kernel_object_inl.h"
