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
//
// An object outlives the close of its last handle while another thread is in
// a call on it. Each thread publishes the object it is in a call on (one at a
// time) in its own record before it checks the handle again, and clears it
// when the call ends; a close frees the slot, then looks at every thread's
// record and deletes the object only when no record names it. Otherwise the
// object is deferred: the thread whose call ends last deletes it.
// Why no deletion can meet a use: the lookup is "publish, then check the
// value"; the close is "clear the value, then look at the records". With a
// full barrier between the two steps on both sides, either the lookup sees the
// cleared value (and gives up before it touches the object) or the close sees
// the record. The lookup's barrier is only a compiler barrier: the close makes
// every thread of the process execute a full barrier at once
// (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED)), which makes the pair sound
// without a locked instruction on the lookup. Where membarrier is missing (and
// under ThreadSanitizer, which does not know it), the record is written with a
// sequentially consistent exchange instead. A call's end is "clear the record,
// then look whether anything is deferred"; the close defers before its
// barrier, so the same argument says the last user finds the deferral.
#pragma once

#include <atomic>
#include <cstdint>

#include "linux/internal/internal_only.h"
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

// A thread's record of the object it is in a call on.
struct InUse {
    std::atomic<KernelObject*> object{nullptr};
    InUse* previous = nullptr;
    InUse* next = nullptr;
};

// This thread's record, or null before its first lookup.
extern constinit thread_local InUse* t_inUse;
// Whether a record is written with a full barrier (no membarrier here).
extern constinit bool g_fencedRecords;
// Objects closed while a call used them and not deleted yet.
extern constinit std::atomic<std::uint32_t> g_deferred;

// This thread's record, made and listed at its first call.
InUse& RegisterThisThread();
// Deletes every deferred object that no record names any more.
void DeleteDeferred();

inline void Publish(InUse& record, KernelObject* object) {
#if defined(__SANITIZE_THREAD__)
    record.object.exchange(object, std::memory_order_seq_cst);
#else
    if (g_fencedRecords) {
        record.object.exchange(object, std::memory_order_seq_cst);
    } else {
        record.object.store(object, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
#endif
}

// The object of the open handle `handle`, marked as in use by this thread
// until EndCall, or null with the last error set.
inline KernelObject* Find(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // Index 0 wraps round to beyond the table.
    const std::uint32_t index = IndexOf(value);
    if (index - 1 < kSlots - 1) {
        const Slot& slot = g_slots[index];
        if (slot.value.load(std::memory_order_acquire) == value) {
            KernelObject* object = slot.object.load(std::memory_order_relaxed);
            InUse& record = t_inUse != nullptr ? *t_inUse : RegisterThisThread();
            Publish(record, object);
            if (slot.value.load(std::memory_order_seq_cst) == value) return object;
            Publish(record, nullptr);
        }
    }
    Refuse(handle);
    return nullptr;
}

// Ends the call that Find began; the object may be deleted from here on.
inline void EndCall() {
    Publish(*t_inUse, nullptr);
    if (g_deferred.load(std::memory_order_seq_cst) != 0) DeleteDeferred();
}

// A new handle for `object`, or null with ERROR_TOO_MANY_OPEN_FILES when the
// table is full; the object stays the caller's either way.
HANDLE Open(KernelObject* object);

// Frees the slot of `handle`, an open handle or one inherited through fork,
// and deletes its object once no other thread is in a call on it; false with
// ERROR_INVALID_HANDLE for any other value.
bool Close(HANDLE handle);

// The fork handlers' part (fork_handlers.cpp): the mutex is held from the
// preparation to the handler in the parent or the child.
void HoldForFork();
void ReleaseAfterFork(bool inChild);

}  // namespace handle_table

}  // namespace linux_layer
