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
// Lookups take no lock and allocate nothing; opening and closing a handle
// take the table's mutex. After fork the child keeps its parent's slots but
// no longer matches their values (see kernel_object.h).
//
// An object outlives the close of its last handle while another thread is in
// a call on it. Each thread has a record of the calls it is in: the object of
// each call, one place per level of nesting (a signal handler's call inside a
// call of the same thread is one level deeper), and the depth. Levels past a
// record's places have the places of a further record of the thread's, linked
// from the one before by the first call that goes so deep and kept for the
// thread's life, so that a thread's records name the objects of its calls and
// nothing else at any depth. A lookup publishes its object at its level
// before it checks the handle again, and the call's end clears that place. A
// close frees the slot, then looks at every record, and deletes the object at
// once when no record names it. Otherwise it defers the object and marks each
// record that names it (for a further record, the thread's first, to which
// it points); the end of the thread's outermost call looks for deferred
// objects that no record names any more and deletes them, unless the thread
// holds the table's mutex (a flag of the thread's, set just before it takes
// the mutex and cleared just after it lets it go). models/handle_table.pml
// checks these steps, with two signal handlers' calls nested past the first
// record's places between any two of them, also while the thread holds the
// mutex, a handler's own Open, a record given back and taken again, and
// a fork from a handler inside the take of a further record.
//
// The steps, in order:
//   lookup:  load the value; past the first record's places, link the further
//            record if there is none yet; depth + 1; publish the object at the
//            level's place; load the value again: still the handle's, or mark
//            the record, end as below and refuse (a look for deletions may
//            have seen the place meanwhile and kept a deferred object for it).
//   end:     clear the level's place; depth - 1; at depth 0, if marked and
//            the thread does not hold the mutex: unmark, then delete what no
//            record names (under the mutex).
//   close:   (mutex) clear the value; OnClose; with no other thread's record
//            taken, delete; else barrier; (mutex) each record that names the
//            object is marked, by compare-and-swap in the incarnation read
//            before the look (again if the record changed hands meanwhile):
//            none, delete; some, defer; barrier; delete what no record names
//            (under the mutex).
// Why no deletion meets a use: the lookup is "publish, then check the value";
// the close is "clear the value, then look at the records". With a full
// barrier between the two steps on both sides, either the lookup sees the
// cleared value (and gives up before it touches the object) or the close sees
// the record. The same pairing, "mark, then look again" against "clear the
// place, then read the mark", makes the last user of a deferred object either
// see its mark or be seen gone by the close's second look. The lookup's and
// the end's barriers are only compiler barriers: each barrier of the close
// makes every thread of the process execute a full barrier at once
// (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED)), which makes the pairs sound
// without a locked instruction on the calls. Where membarrier is missing (and
// under ThreadSanitizer, which does not know it), the places are written with
// sequentially consistent exchanges instead. The "no other thread's record"
// test pairs the taking of a record (sequentially consistent) before the
// thread's first lookup with the cleared value before the count is read.
//
// A signal handler's call on the same thread runs between two steps of the
// interrupted one and ends before it resumes: it finds the depth either as
// before the step that raises it (and leaves it so) or after, so it takes the
// next level and never the interrupted call's place; one that comes before
// the further record is linked links it (or finds it linked, and the
// interrupted call gives its own back). Only an end at depth 0 takes the
// mutex and deletes, and only on a mark: a record is marked only by a close
// that finds it naming the closed object, or by a lookup refused at its
// second load, both a call racing the close of its own handle (a mark that
// lands as that call ends is read by the thread's next end at depth 0). So a
// handler whose handles stay open takes no lock, whatever it interrupts and
// however deep; one that ends the thread's outermost call while the thread
// holds the mutex (in Open, Close or their looks) leaves the mark for the
// thread's next outermost end. A thread's first call takes a free record
// with compare-and-swap (mapping a page of new records when all are taken),
// as a further record is taken, which takes no lock either. What each event
// in a thread's or a process's life does to the protocol:
// - A thread ends (returns, pthread_exit): its records, the further ones
//   too, are given back by a key destructor, emptied, after a look for
//   deletions if the first was marked. A thread cannot end inside a call:
//   pthread_exit from a handler that interrupted one unwinds into the call,
//   which has no cleanup for that point, and the process aborts (handles.h
//   forbids it); pthread_exit is not safe in a handler.
// - A process ends, is killed or calls exec at any step: the table is its
//   own, and nothing of it outlives the process. A stopped process stops all
//   its threads; nothing in another process waits on this table.
// - Fork at any moment: the one set of fork handlers (fork_handlers.cpp)
//   holds the mutex across the fork, so the child's copy is whole. The child
//   has only the forking thread: the other records are given back, and the
//   deferred objects, which are the parent's (a named one's mapping is not
//   even in the child), are forgotten, never deleted there; their
//   descriptors are closed by the region table's handler. The handles it
//   inherited are refused (kernel_object.h) and may only be closed. The
//   child keeps the forking thread's records, further ones included, with
//   their depth (a fork from a handler inside a call), unmarked: every
//   record whose taker is that thread, also one a take had got but not yet
//   made the thread's or linked when a handler's fork came (the resumed take
//   finishes it). The count of taken records counts each take in progress
//   as one, whether it counted itself yet or not: at most one too many,
//   which only sends the child's closes the long way, never one too few. A fork
//   from a handler that interrupted Open or Close waits for ever in the
//   preparation for the mutex its own thread holds, as the C library's fork
//   may for its own locks (fork is not async-signal-safe); _Fork runs no
//   handlers, and its child is only fit to exec.
// - A signal handler calls the layer: above; what it may call, handles.h.
// - A handle value is reused: a slot never gives the same value twice in 2^32
//   uses, and a lookup that read the slot's object while the slot changed
//   hands finds a new value at its second load and gives up.
// - Ids that come round play no part: a record is reached through its
//   thread's own pointer, never by a thread id; the taker a record names is
//   read only in a fork's child, whose one thread is that taker or none.
//   A record comes round: given back at a thread's end and taken by a new
//   thread while a close is between its look and its mark. The record's
//   incarnation (counted up at every give-back, in the word that holds the
//   mark) keeps the mark off the newcomer; the old owner, whose calls are
//   over, needs none, as the close looks again after marking.
// - No processor to spin on: nothing here spins; a thread sleeps on the
//   mutex only while another holds it for a change of the table or a look
//   at the records.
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
// with a detail when the handle was inherited through fork. Takes no lock.
[[gnu::cold, gnu::noinline]] void Refuse(HANDLE handle);

// Levels of nested calls whose objects a record names: a call, and two
// signal handlers' calls nested in it, in the thread's first record; the
// levels past them in further records of the same size.
inline constexpr std::uint32_t kLevels = 3;

// A thread's record of the calls it is in. Only its thread writes the places,
// the depth and the link; closes read them and set the mark. A cache line of
// its own, so that one thread's calls do not slow another's.
struct alignas(64) InUse {
    // The object of the call at each level, or null.
    std::atomic<KernelObject*> objects[kLevels] = {};
    // The calls in progress (in the thread's first record only).
    std::atomic<std::uint32_t> depth{0};
    // Bit kMarked: a close deferred an object that this record (or a further
    // one of the thread's) named, and the outermost call's end looks for
    // deletions. The bits above: the record's incarnation, counted up each
    // time the record is given back, so that a close sets its mark only on
    // the incarnation it saw naming the object (never on a newcomer's).
    std::atomic<std::uint32_t> marks{0};
    // The thread that took the record (the address of its t_inUse), or null
    // while the record is free: a fork's child keeps what its thread took,
    // also a record a handler's fork came between the take and its link.
    std::atomic<const void*> taker{nullptr};
    // The record of the next kLevels levels, or null before a call goes so deep.
    std::atomic<InUse*> further{nullptr};
    // In a further record: the thread's first, which a close marks for it.
    std::atomic<InUse*> first{nullptr};
};

inline constexpr std::uint32_t kMarked = 1;
inline constexpr std::uint32_t kIncarnation = 2;

inline bool IsMarked(const InUse& record) {
    return (record.marks.load(std::memory_order_seq_cst) & kMarked) != 0;
}

// This thread's record, or null before its first lookup.
extern constinit thread_local std::atomic<InUse*> t_inUse;
// Whether the places are written with a full barrier (no membarrier here).
extern constinit bool g_fencedRecords;

// This thread's record, taken at its first lookup; null with
// ERROR_NOT_ENOUGH_MEMORY when no record is free and none can be mapped.
[[gnu::cold, gnu::noinline]] InUse* TakeRecord();
// Unmarks `record`, whose thread is in no call, and deletes every deferred
// object that no record names any more; with the thread inside the mutex
// (a handler's call that ended there), leaves the mark for a later end.
[[gnu::cold, gnu::noinline]] void DeleteUnused(InUse& record);
// Enter and Leave past the first record's places. Entering fails with
// ERROR_NOT_ENOUGH_MEMORY when the further record cannot be had.
[[gnu::noinline]] bool EnterFurther(InUse& record, std::uint32_t level, KernelObject* object);
[[gnu::noinline]] void LeaveFurther(InUse& record, std::uint32_t level);

// Writes a place so that the close's look pairs with it (see above).
template <typename T>
[[gnu::always_inline]] inline void Publish(std::atomic<T>& place, T value) {
#if defined(__SANITIZE_THREAD__)
    place.exchange(value, std::memory_order_seq_cst);
#else
    if (g_fencedRecords) {
        place.exchange(value, std::memory_order_seq_cst);
    } else {
        place.store(value, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
#endif
}

// Begins a call on `object` at `level`, the record's depth; false with the
// last error set when it cannot.
[[gnu::always_inline]] inline bool Enter(InUse& record, std::uint32_t level, KernelObject* object) {
    if (level < kLevels) [[likely]] {
        record.depth.store(level + 1, std::memory_order_relaxed);
        // A handler from here on takes the next level.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        Publish(record.objects[level], object);
        return true;
    }
    return EnterFurther(record, level, object);
}

// Ends the call at `level`; the object may be deleted from here on.
[[gnu::always_inline]] inline void Leave(InUse& record, std::uint32_t level) {
    if (level < kLevels) [[likely]] {
        Publish(record.objects[level], static_cast<KernelObject*>(nullptr));
        record.depth.store(level, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        LeaveFurther(record, level);
    }
    if (level == 0 && IsMarked(record)) [[unlikely]] {
        DeleteUnused(record);
    }
}

// The object of the open handle `handle`, marked as in use by this thread
// until EndCall(level), or null with the last error set.
[[gnu::always_inline]] inline KernelObject* Find(HANDLE handle, std::uint32_t& level) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // Index 0 wraps round to beyond the table.
    const std::uint32_t index = IndexOf(value);
    if (index - 1 < kSlots - 1) {
        const Slot& slot = g_slots[index];
        if (slot.value.load(std::memory_order_acquire) == value) {
            InUse* record = t_inUse.load(std::memory_order_relaxed);
            if (record == nullptr && (record = TakeRecord()) == nullptr) return nullptr;
            KernelObject* object = slot.object.load(std::memory_order_relaxed);
            level = record->depth.load(std::memory_order_relaxed);
            if (!Enter(*record, level, object)) [[unlikely]]
                return nullptr;
            if (slot.value.load(std::memory_order_seq_cst) == value) return object;
            // Another thread's look for deletions may have seen the place
            // meanwhile and kept the closed object for it: this end looks too.
            record->marks.fetch_or(kMarked, std::memory_order_relaxed);
            Leave(*record, level);
        }
    }
    Refuse(handle);
    return nullptr;
}

// Ends the call that Find began at `level`; the object may be deleted from here on.
[[gnu::always_inline]] inline void EndCall(std::uint32_t level) {
    Leave(*t_inUse.load(std::memory_order_relaxed), level);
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
