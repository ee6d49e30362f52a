#include "linux/internal/handle_table.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "linux/internal/error_detail.h"
#include "linux/internal/fatal.h"
#include "linux/internal/fork_handlers.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/thread_safety.h"
#include "linux/last_error.h"

namespace linux_layer::handle_table {

constinit Slot g_slots[kSlots];
constinit thread_local InUse* t_inUse = nullptr;
constinit bool g_fencedRecords = false;
constinit std::atomic<std::uint32_t> g_deferred{0};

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
// Every thread's record, and the objects whose deletion waits for a call.
constinit InUse* g_inUseHead GUARDED_BY(g_mutex) = nullptr;
constinit bool g_registryReady GUARDED_BY(g_mutex) = false;
constinit pthread_key_t g_recordKey{};
std::vector<KernelObject*>& Deferred() REQUIRES(g_mutex) {
    static auto& s_deferred = *new std::vector<KernelObject*>();  // used at exit too
    return s_deferred;
}
// A fork child's copy of its parent's deferred objects, never to be deleted.
std::vector<KernelObject*>& Forgotten() REQUIRES(g_mutex) {
    static auto& s_forgotten = *new std::vector<KernelObject*>();
    return s_forgotten;
}

std::uintptr_t ValueOf(std::uint32_t index) REQUIRES(g_mutex) {
    return static_cast<std::uintptr_t>(g_records[index].generation) << 32 |
           static_cast<std::uintptr_t>(index) << 2;
}

bool IsInherited(std::uintptr_t value) REQUIRES(g_mutex) {
    const std::uint32_t index = IndexOf(value);
    return index - 1 < kSlots - 1 && g_records[index].inherited && ValueOf(index) == value;
}

// At a thread's end: its record leaves the list.
void Unregister(void* argument) {
    auto* record = static_cast<InUse*>(argument);
    {
        MutexLock guard(g_mutex);
        if (record->previous != nullptr) {
            record->previous->next = record->next;
        } else if (g_inUseHead == record) {
            g_inUseHead = record->next;
        }
        if (record->next != nullptr) record->next->previous = record->previous;
    }
    t_inUse = nullptr;
    delete record;
}

bool NamedByARecord(const KernelObject* object) REQUIRES(g_mutex) {
    for (const InUse* record = g_inUseHead; record != nullptr; record = record->next) {
        if (record->object.load(std::memory_order_seq_cst) == object) return true;
    }
    return false;
}

// Moves the deferred objects no record names into `free`.
void TakeUnused(std::vector<KernelObject*>& free) REQUIRES(g_mutex) {
    std::vector<KernelObject*>& deferred = Deferred();
    for (std::size_t at = 0; at < deferred.size();) {
        if (NamedByARecord(deferred[at])) {
            ++at;
        } else {
            free.push_back(deferred[at]);
            deferred[at] = deferred.back();
            deferred.pop_back();
        }
    }
    g_deferred.store(static_cast<std::uint32_t>(deferred.size()), std::memory_order_seq_cst);
}

// Before main, while the process has one thread: registering for barriers
// once threads run waits for a grace period of the kernel's (tens of
// milliseconds on a virtual machine), which the first call of a program's
// worker paid. A fork child keeps the registration; an exec'd image registers
// again here. The fork handlers are installed here too, before any lock of
// the layer can be held.
[[gnu::constructor(101)]] void PrepareBeforeMain() {
#if !defined(__SANITIZE_THREAD__)
    g_fencedRecords = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0;
#else
    g_fencedRecords = true;
#endif
    InstallForkHandlers();
}

// Makes every thread of the process execute a full barrier (see the header).
void BarrierOnEveryThread() {
    if (g_fencedRecords) return;
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        FailFatally("membarrier", errno);
    }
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

InUse& RegisterThisThread() {
    auto* record = new InUse();
    MutexLock guard(g_mutex);
    if (!g_registryReady) {
        pthread_key_create(&g_recordKey, Unregister);
        g_registryReady = true;
    }
    record->next = g_inUseHead;
    if (g_inUseHead != nullptr) g_inUseHead->previous = record;
    g_inUseHead = record;
    pthread_setspecific(g_recordKey, record);
    t_inUse = record;
    return *record;
}

void DeleteDeferred() {
    std::vector<KernelObject*> free;
    {
        MutexLock guard(g_mutex);
        TakeUnused(free);
    }
    for (KernelObject* object : free) delete object;
}

bool Close(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    KernelObject* object = nullptr;
    bool alone = false;
    {
        MutexLock guard(g_mutex);
        const std::uint32_t index = IndexOf(value);
        const bool open =
            index - 1 < kSlots - 1 && g_slots[index].value.load(std::memory_order_relaxed) == value;
        if (!open && !IsInherited(value)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        Slot& slot = g_slots[index];
        slot.value.store(0, std::memory_order_seq_cst);
        Record& record = g_records[index];
        record.inherited = false;
        record.nextFree = g_freeHead;
        g_freeHead = index;
        object = slot.object.load(std::memory_order_relaxed);
    }
    // Not yet deferred, so no other thread's call end can delete it meanwhile.
    object->OnClose();
    {
        MutexLock guard(g_mutex);
        // No other thread has a record: none can be in a call, and one that
        // makes its record from now on sees the cleared value through the mutex.
        alone = g_inUseHead == nullptr || (g_inUseHead == t_inUse && t_inUse->next == nullptr);
        if (!alone) {
            Deferred().push_back(object);
            g_deferred.store(static_cast<std::uint32_t>(Deferred().size()),
                             std::memory_order_seq_cst);
        }
    }
    if (alone) {
        delete object;
        return true;
    }
    BarrierOnEveryThread();
    DeleteDeferred();
    return true;
}

void HoldForFork() ACQUIRE(g_mutex) { g_mutex.lock(); }

// The child has only the forking thread, and the threads and objects behind
// its parent's handles belong to the parent: every one of them is refused
// from now on, but can still be closed. The other threads' records stay
// listed, but none of those threads is in a call here. The objects that
// waited for their calls are the parent's (a named one's mapping is not even
// in the child): forgotten, never deleted here.
void ReleaseAfterFork(bool inChild) RELEASE(g_mutex) {
    if (inChild) {
        for (std::uint32_t index = 1; index < g_used; ++index) {
            Slot& slot = g_slots[index];
            if (slot.value.load(std::memory_order_relaxed) == 0) continue;
            g_records[index].inherited = true;
            slot.value.store(0, std::memory_order_relaxed);
        }
        for (InUse* record = g_inUseHead; record != nullptr; record = record->next) {
            if (record != t_inUse) record->object.store(nullptr, std::memory_order_relaxed);
        }
        std::vector<KernelObject*>& deferred = Deferred();
        Forgotten().insert(Forgotten().end(), deferred.begin(), deferred.end());
        deferred.clear();
        g_deferred.store(0, std::memory_order_relaxed);
    }
    g_mutex.unlock();
}

}  // namespace linux_layer::handle_table
