#include "linux/internal/handle_table.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "linux/internal/error_detail.h"
#include "linux/internal/fatal.h"
#include "linux/internal/fork_handlers.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/thread_safety.h"
#include "linux/last_error.h"

namespace linux_layer::handle_table {

constinit Slot g_slots[kSlots];
constinit thread_local std::atomic<InUse*> t_inUse{nullptr};
constinit bool g_fencedRecords = false;

namespace {

// What only opening and closing need, under the mutex.
struct Record {
    // Of the slot's latest use; 0 before its first.
    std::uint32_t generation = 0;
    // The next free slot after this one, or 0.
    std::uint32_t nextFree = 0;
};

constinit Mutex g_mutex;
// This thread holds g_mutex or is about to: a signal handler's call that ends
// the thread's outermost call there must not look for deletions.
constinit thread_local bool t_holdsMutex = false;

// Holds g_mutex for its scope, with t_holdsMutex set around the holding and
// then put back as the scope found it: a handler's own Open or Close that
// came between the flag and the lock of the code it interrupted must leave
// the flag set for that code's holding.
class SCOPED_CAPABILITY TableLock {
  public:
    TableLock() ACQUIRE(g_mutex) : held_(t_holdsMutex) {
        t_holdsMutex = true;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_mutex.lock();
    }
    ~TableLock() RELEASE() {
        g_mutex.unlock();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_holdsMutex = held_;
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

  private:
    const bool held_;
};
// The forking thread's flag as HoldForFork found it, for ReleaseAfterFork.
constinit bool g_heldBeforeFork GUARDED_BY(g_mutex) = false;

constinit Record g_records[kSlots] GUARDED_BY(g_mutex);
// Slots below this have been used; those free are on the free list.
constinit std::uint32_t g_used GUARDED_BY(g_mutex) = 1;
constinit std::uint32_t g_freeHead GUARDED_BY(g_mutex) = 0;
// The value each slot held when this process was forked from its parent, or
// 0: the value no longer matches, but CloseHandle may still free the slot.
// Written under the mutex, read without it by Refuse.
constinit std::atomic<std::uintptr_t> g_inherited[kSlots];

// Threads' records, a page at a time: the first page here, the others mapped
// as threads need them and linked on. A page is never unmapped, so a close
// may read any record at any time; a record is taken by compare-and-swap.
struct alignas(4096) RecordPage {
    static constexpr std::size_t kRecords = 4096 / sizeof(InUse) - 1;
    InUse records[kRecords];
    std::atomic<RecordPage*> next{nullptr};
};
static_assert(sizeof(RecordPage) == 4096);

constinit RecordPage g_firstPage;
// Records taken by live threads.
constinit std::atomic<std::uint32_t> g_taken{0};
// This thread's TakeRecord calls in progress (a handler's nested in the
// interrupted one's): a fork's child counts each as a record taken, as it
// cannot tell whether the take counted itself yet.
constinit thread_local std::uint32_t t_takes = 0;
// Gives a thread's record back at its end.
constinit pthread_key_t g_recordKey{};

// Objects closed while a call used them and not deleted yet. The child of a
// fork keeps its parent's in the second list, never to delete them.
std::vector<KernelObject*>& Deferred() REQUIRES(g_mutex) {
    static auto& s_deferred = *new std::vector<KernelObject*>();  // used at exit too
    return s_deferred;
}
std::vector<KernelObject*>& Forgotten() REQUIRES(g_mutex) {
    static auto& s_forgotten = *new std::vector<KernelObject*>();
    return s_forgotten;
}

std::uintptr_t ValueOf(std::uint32_t index) REQUIRES(g_mutex) {
    return static_cast<std::uintptr_t>(g_records[index].generation) << 32 |
           static_cast<std::uintptr_t>(index) << 2;
}

bool IsInherited(std::uintptr_t value) {
    const std::uint32_t index = IndexOf(value);
    return value != 0 && index - 1 < kSlots - 1 &&
           g_inherited[index].load(std::memory_order_relaxed) == value;
}

template <typename Visit>
void ForEachRecord(Visit visit) {
    for (RecordPage* page = &g_firstPage; page != nullptr;
         page = page->next.load(std::memory_order_acquire)) {
        for (InUse& record : page->records) visit(record);
    }
}

bool Names(const InUse& record, const KernelObject* object) {
    for (const auto& place : record.objects) {
        if (place.load(std::memory_order_seq_cst) == object) return true;
    }
    return false;
}

bool NamedByARecord(const KernelObject* object) REQUIRES(g_mutex) {
    bool named = false;
    ForEachRecord([&](const InUse& record) { named = named || Names(record, object); });
    return named;
}

// What a thread that takes a record writes into it.
const void* ThisThread() { return &t_inUse; }

// Marks the thread whose record `record` is (at its first record, for a
// further one) when the record names `object`; false when it does not. The
// mark is set only in the incarnation seen naming the object: a record given
// back meanwhile is looked at again, for its newcomer's own calls, and the
// one who gave it back has ended its calls (the close's second look, which
// follows every mark, finds its places cleared).
bool MarkIfNaming(InUse& record, const KernelObject* object) {
    for (;;) {
        const std::uint32_t seen = record.marks.load(std::memory_order_seq_cst);
        if (!Names(record, object)) return false;
        // Published before the place that named the object; null once the
        // record is given back.
        InUse* first = record.first.load(std::memory_order_relaxed);
        InUse& owner = first != nullptr ? *first : record;
        std::uint32_t marks = owner.marks.load(std::memory_order_seq_cst);
        // A thread gives its further records back before its first, so with
        // the further record still in its incarnation, `marks` is of the
        // same thread's first.
        if ((record.marks.load(std::memory_order_seq_cst) ^ seen) >= kIncarnation) continue;
        if ((marks & kMarked) != 0 || owner.marks.compare_exchange_strong(
                                          marks, marks | kMarked, std::memory_order_seq_cst)) {
            return true;
        }
    }
}

// Marks every record that names `object`; false when none does.
bool MarkRecordsNaming(const KernelObject* object) REQUIRES(g_mutex) {
    bool named = false;
    ForEachRecord([&](InUse& record) { named = MarkIfNaming(record, object) || named; });
    return named;
}

// Deletes every deferred object that no record names.
void DeleteDeferredUnused() {
    std::vector<KernelObject*> unused;
    {
        const TableLock guard;
        std::vector<KernelObject*>& deferred = Deferred();
        for (std::size_t at = 0; at < deferred.size();) {
            if (NamedByARecord(deferred[at])) {
                ++at;
            } else {
                unused.push_back(deferred[at]);
                deferred[at] = deferred.back();
                deferred.pop_back();
            }
        }
    }
    for (KernelObject* object : unused) delete object;
}

// Empties `record` and frees it, as the next incarnation, unmarked: a close's
// mark on the old one that lands meanwhile is dropped (its calls are over).
void Free(InUse& record) {
    for (auto& place : record.objects) place.store(nullptr, std::memory_order_relaxed);
    record.depth.store(0, std::memory_order_relaxed);
    record.further.store(nullptr, std::memory_order_relaxed);
    record.first.store(nullptr, std::memory_order_relaxed);
    // Closes only set kMarked, by compare-and-swap against the incarnation.
    const std::uint32_t marks = record.marks.load(std::memory_order_relaxed);
    record.marks.store((marks & ~kMarked) + kIncarnation, std::memory_order_seq_cst);
    record.taker.store(nullptr, std::memory_order_release);
}

// At a thread's end: its records go back, empty.
void GiveBack(void* argument) {
    InUse& record = *static_cast<InUse*>(argument);
    for (InUse* part = &record; part != nullptr;
         part = part->further.load(std::memory_order_relaxed)) {
        for (auto& place : part->objects) Publish(place, static_cast<KernelObject*>(nullptr));
    }
    Publish(record.depth, 0u);
    if (IsMarked(record)) DeleteUnused(record);
    t_inUse.store(nullptr, std::memory_order_relaxed);
    // The further records first (see MarkIfNaming).
    for (InUse* part = record.further.load(std::memory_order_relaxed); part != nullptr;) {
        InUse* next = part->further.load(std::memory_order_relaxed);
        Free(*part);
        part = next;
    }
    Free(record);
    g_taken.fetch_sub(1, std::memory_order_seq_cst);
}

// A free record of `page`, taken, or null.
InUse* TakeFrom(RecordPage& page) {
    for (InUse& record : page.records) {
        const void* taker = record.taker.load(std::memory_order_relaxed);
        if (taker == nullptr &&
            record.taker.compare_exchange_strong(taker, ThisThread(), std::memory_order_acquire)) {
            return &record;
        }
    }
    return nullptr;
}

// A new page with its first record taken, linked at the end; null when no
// memory is left. mmap is a system call and may be made from a handler.
InUse* TakeFromNewPage(RecordPage& last) {
    void* memory = mmap(nullptr, sizeof(RecordPage), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* page = new (memory) RecordPage();
    page->records[0].taker.store(ThisThread(), std::memory_order_relaxed);
    RecordPage* tail = &last;
    RecordPage* expected = nullptr;
    while (!tail->next.compare_exchange_weak(expected, page, std::memory_order_release,
                                             std::memory_order_acquire)) {
        if (expected != nullptr) tail = expected;
        expected = nullptr;
    }
    return &page->records[0];
}

InUse* TakeAnyRecord() {
    RecordPage* page = &g_firstPage;
    for (;;) {
        if (InUse* record = TakeFrom(*page)) return record;
        RecordPage* next = page->next.load(std::memory_order_acquire);
        if (next == nullptr) return TakeFromNewPage(*page);
        page = next;
    }
}

// The record after `record` in the chain of the thread whose first record is
// `first`, taken and linked when there is none yet; null when none can be had.
InUse* FurtherOf(InUse& record, InUse& first) {
    if (InUse* further = record.further.load(std::memory_order_relaxed)) return further;
    InUse* taken = TakeAnyRecord();
    if (taken == nullptr) return nullptr;
    taken->first.store(&first, std::memory_order_relaxed);
    // A handler that interrupted this thread before here linked one of its
    // own: that one stays, and this one goes back.
    InUse* linked = nullptr;
    if (!record.further.compare_exchange_strong(linked, taken, std::memory_order_relaxed)) {
        Free(*taken);
        return linked;
    }
    return taken;
}

// The record of the thread's chain from `first` that holds the place of
// `level`, taking the missing ones when `take`.
InUse* HolderOf(InUse& first, std::uint32_t level, bool take) {
    InUse* holder = &first;
    for (std::uint32_t past = level / kLevels; past > 0 && holder != nullptr; --past) {
        holder = take ? FurtherOf(*holder, first) : holder->further.load(std::memory_order_relaxed);
    }
    return holder;
}

// Before main, while the process has one thread: registering for barriers
// once threads run waits for a grace period of the kernel's (tens of
// milliseconds on a virtual machine), which the first call of a program's
// worker paid. A fork child keeps the registration; an exec'd image registers
// again here. The key and the fork handlers are made here too, before any
// lock of the layer can be held.
[[gnu::constructor(pre_main::kLayerStart)]] void PrepareBeforeMain() {
#if !defined(__SANITIZE_THREAD__)
    g_fencedRecords = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0;
#else
    g_fencedRecords = true;
#endif
    // Made before main, the key is among the process's first, whose values
    // the C library keeps in the thread itself: setting it allocates nothing,
    // as a first call from a signal handler needs.
    if (const int error = pthread_key_create(&g_recordKey, GiveBack); error != 0) {
        FailFatally("pthread_key_create", error);
    }
    InstallForkHandlers();
    // Made now, so that no thread is ever inside their first making when
    // another forks (pre_main.h).
    TableLock guard;
    Deferred();
    Forgotten();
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
    if (IsInherited(reinterpret_cast<std::uintptr_t>(handle))) {
        SetLastErrorDetail(ERROR_INVALID_HANDLE,
                           "the handle was inherited through fork; open the object again");
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
}

InUse* TakeRecord() {
    ++t_takes;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    InUse* record = TakeAnyRecord();
    if (record == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        // Before the thread's first lookup, which the close's count pairs with.
        g_taken.fetch_add(1, std::memory_order_seq_cst);
        // A handler that interrupted this thread before here took a record of
        // its own for the thread: that one stays, and this one goes back.
        InUse* mine = nullptr;
        if (t_inUse.compare_exchange_strong(mine, record, std::memory_order_relaxed)) {
            pthread_setspecific(g_recordKey, record);
        } else {
            Free(*record);
            g_taken.fetch_sub(1, std::memory_order_seq_cst);
            record = mine;
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --t_takes;
    return record;
}

void DeleteUnused(InUse& record) {
    // A handler's call that ended inside Open, Close or a look: taking the
    // mutex would wait for ever, so the mark stays for a later end.
    if (t_holdsMutex) return;
    // Unmarked first: a close that marks it later looks again itself.
    record.marks.fetch_and(~kMarked, std::memory_order_relaxed);
    DeleteDeferredUnused();
}

bool EnterFurther(InUse& record, std::uint32_t level, KernelObject* object) {
    InUse* holder = HolderOf(record, level, true);
    if (holder == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    record.depth.store(level + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    Publish(holder->objects[level % kLevels], object);
    return true;
}

void LeaveFurther(InUse& record, std::uint32_t level) {
    Publish(HolderOf(record, level, false)->objects[level % kLevels],
            static_cast<KernelObject*>(nullptr));
    record.depth.store(level, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

HANDLE Open(KernelObject* object) {
    const TableLock guard;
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

bool Close(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    KernelObject* object = nullptr;
    {
        const TableLock guard;
        const std::uint32_t index = IndexOf(value);
        const bool open =
            index - 1 < kSlots - 1 && g_slots[index].value.load(std::memory_order_relaxed) == value;
        if (!open && !IsInherited(value)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        Slot& slot = g_slots[index];
        slot.value.store(0, std::memory_order_seq_cst);
        g_inherited[index].store(0, std::memory_order_relaxed);
        g_records[index].nextFree = g_freeHead;
        g_freeHead = index;
        object = slot.object.load(std::memory_order_relaxed);
    }
    // Not yet deferred, so no other thread's call end can delete it meanwhile.
    object->OnClose();
    // No other thread has a record: none can be in a call, and one that takes
    // its record from now on finds the cleared value.
    const bool mine = t_inUse.load(std::memory_order_relaxed) != nullptr;
    if (g_taken.load(std::memory_order_seq_cst) == (mine ? 1u : 0u)) {
        delete object;
        return true;
    }
    BarrierOnEveryThread();
    bool named = false;
    {
        const TableLock guard;
        named = MarkRecordsNaming(object);
        if (named) Deferred().push_back(object);
    }
    if (!named) {
        delete object;
        return true;
    }
    BarrierOnEveryThread();
    DeleteDeferredUnused();
    return true;
}

void HoldForFork() ACQUIRE(g_mutex) {
    const bool held = t_holdsMutex;
    t_holdsMutex = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_mutex.lock();
    g_heldBeforeFork = held;
}

void ReleaseAfterFork(bool inChild) RELEASE(g_mutex) {
    if (inChild) {
        // The threads and objects behind the parent's handles belong to the
        // parent: every handle is refused from now on, but can still be closed.
        for (std::uint32_t index = 1; index < g_used; ++index) {
            Slot& slot = g_slots[index];
            const std::uintptr_t value = slot.value.load(std::memory_order_relaxed);
            if (value == 0) continue;
            g_inherited[index].store(value, std::memory_order_relaxed);
            slot.value.store(0, std::memory_order_relaxed);
        }
        // The child has only the forking thread; the other threads' records go
        // back, and the objects that waited for their calls are forgotten.
        // The thread keeps every record it took, also one that a take the
        // fork came in (from a handler) has not made the thread's yet.
        ForEachRecord([](InUse& record) {
            const void* taker = record.taker.load(std::memory_order_relaxed);
            if (taker == ThisThread()) {
                record.marks.fetch_and(~kMarked, std::memory_order_relaxed);
            } else if (taker != nullptr) {
                Free(record);
            }
        });
        // Never fewer than the thread will have: each take in progress counts,
        // whether it has counted itself or not yet (at most one too many).
        g_taken.store((t_inUse.load(std::memory_order_relaxed) != nullptr ? 1 : 0) + t_takes,
                      std::memory_order_relaxed);
        std::vector<KernelObject*>& deferred = Deferred();
        Forgotten().insert(Forgotten().end(), deferred.begin(), deferred.end());
        deferred.clear();
    }
    const bool held = g_heldBeforeFork;
    g_mutex.unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_holdsMutex = held;
}

}  // namespace linux_layer::handle_table
