#include "linux/internal/handle_table.h"

#include <pthread.h>

#include <string>

#include "linux/internal/error_detail.h"
#include "linux/internal/thread_safety.h"
#include "linux/last_error.h"

namespace linux_layer::handle_table {

constinit Slot g_slots[kSlots];

namespace {

// What only opening and closing need, under the mutex.
struct Record {
    // Of the slot's latest use; 0 before its first.
    std::uint32_t generation = 0;
    // The next free slot after this one, or 0.
    std::uint32_t nextFree = 0;
    // Held a handle when this process was forked from its parent: the value
    // no longer matches, but CloseHandle may still free the slot.
    bool inherited = false;
};

constinit Mutex g_mutex;
constinit Record g_records[kSlots] GUARDED_BY(g_mutex);
// Slots below this have been used; those free are on the free list.
constinit std::uint32_t g_used GUARDED_BY(g_mutex) = 1;
constinit std::uint32_t g_freeHead GUARDED_BY(g_mutex) = 0;
constinit bool g_forkHandlersInstalled GUARDED_BY(g_mutex) = false;

std::uintptr_t ValueOf(std::uint32_t index) REQUIRES(g_mutex) {
    return static_cast<std::uintptr_t>(g_records[index].generation) << 32 |
           static_cast<std::uintptr_t>(index) << 2;
}

bool IsInherited(std::uintptr_t value) REQUIRES(g_mutex) {
    const std::uint32_t index = IndexOf(value);
    return index - 1 < kSlots - 1 && g_records[index].inherited && ValueOf(index) == value;
}

// The lock keeps a fork from copying a table halfway through a change.
void BeforeFork() ACQUIRE(g_mutex) { g_mutex.lock(); }
void AfterForkInParent() RELEASE(g_mutex) { g_mutex.unlock(); }

// The child has only the forking thread, and the threads and objects behind
// its parent's handles belong to the parent: every one of them is refused
// from now on, but can still be closed.
void AfterForkInChild() RELEASE(g_mutex) {
    for (std::uint32_t index = 1; index < g_used; ++index) {
        Slot& slot = g_slots[index];
        if (slot.value.load(std::memory_order_relaxed) == 0) continue;
        g_records[index].inherited = true;
        slot.value.store(0, std::memory_order_relaxed);
    }
    g_mutex.unlock();
}

}  // namespace

void Refuse(HANDLE handle) {
    MutexLock guard(g_mutex);
    if (IsInherited(reinterpret_cast<std::uintptr_t>(handle))) {
        SetLastErrorDetail(ERROR_INVALID_HANDLE,
                           "the handle was inherited through fork; open the object again");
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
}

HANDLE Open(KernelObject* object) {
    MutexLock guard(g_mutex);
    if (!g_forkHandlersInstalled) {
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        g_forkHandlersInstalled = true;
    }
    std::uint32_t index = g_freeHead;
    if (index != 0) {
        g_freeHead = g_records[index].nextFree;
    } else if (g_used < kSlots) {
        index = g_used++;
    } else {
        SetLastErrorDetail(
            ERROR_TOO_MANY_OPEN_FILES,
            "the process already has " + std::to_string(kSlots - 1) + " handles open");
        return nullptr;
    }
    Record& record = g_records[index];
    if (++record.generation == 0) record.generation = 1;
    const std::uintptr_t value = ValueOf(index);
    g_slots[index].object.store(object, std::memory_order_relaxed);
    g_slots[index].value.store(value, std::memory_order_release);
    return reinterpret_cast<HANDLE>(value);
}

KernelObject* Close(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    MutexLock guard(g_mutex);
    const std::uint32_t index = IndexOf(value);
    const bool open =
        index - 1 < kSlots - 1 && g_slots[index].value.load(std::memory_order_relaxed) == value;
    if (!open && !IsInherited(value)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Slot& slot = g_slots[index];
    slot.value.store(0, std::memory_order_release);
    Record& record = g_records[index];
    record.inherited = false;
    record.nextFree = g_freeHead;
    g_freeHead = index;
    return slot.object.load(std::memory_order_relaxed);
}

}  // namespace linux_layer::handle_table
