// The process's table of handles. A handle's value is not an address but
//
//     generation << 32 | index << 2
//
// where `index` names a slot of the table and `generation` counts the uses of
// that slot (never 0). A slot records the value of the handle it holds, so a
// lookup is one comparison: a closed value, one from a slot used again since,
// a value never handed out, NULL and INVALID_HANDLE_VALUE all fail it. Slot 0
// is never used, which keeps NULL and small integers out.
//
// Lookups take no lock; opening and closing a handle take the table's mutex.
// After fork the child keeps its parent's slots but no longer matches their
// values (see kernel_object.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "linux/win32_types.h"

namespace linux_layer {

class KernelObject;

namespace handle_table {

static_assert(sizeof(std::uintptr_t) == 8, "handle values hold a 32-bit generation and an index");

// At most kSlots - 1 handles are open at once.
inline constexpr std::uint32_t kSlots = 1u << 16;

struct Slot {
    // The value of the handle the slot holds, or 0 while it holds none that
    // may be used.
    std::atomic<std::uintptr_t> value{0};
    std::atomic<KernelObject*> object{nullptr};
};

// Zero before any constructor runs; pages of slots never used are never touched.
extern Slot g_slots[kSlots];

inline std::uint32_t IndexOf(std::uintptr_t value) {
    return static_cast<std::uint32_t>(value >> 2) & 0x3FFF'FFFFu;
}

// Sets the last error for a handle that Find did not match: ERROR_INVALID_HANDLE,
// with a detail when the handle was inherited through fork.
void Refuse(HANDLE handle);

// The object of the open handle `handle`, or null with the last error set.
inline KernelObject* Find(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // Index 0 wraps round to beyond the table.
    const std::uint32_t index = IndexOf(value);
    if (index - 1 < kSlots - 1) {
        const Slot& slot = g_slots[index];
        if (slot.value.load(std::memory_order_acquire) == value) {
            return slot.object.load(std::memory_order_relaxed);
        }
    }
    Refuse(handle);
    return nullptr;
}

// A new handle for `object`, or null with ERROR_TOO_MANY_OPEN_FILES when the
// table is full; the object stays the caller's either way.
HANDLE Open(KernelObject* object);

// Frees the slot of `handle`, an open handle or one inherited through fork,
// and returns its object for the caller to delete; null with
// ERROR_INVALID_HANDLE for any other value.
KernelObject* Close(HANDLE handle);

}  // namespace handle_table

}  // namespace linux_layer
