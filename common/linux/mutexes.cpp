// The mutex protocol.
//
// A mutex is a robust, recursive pthread mutex (process-shared when named, in
// the object's shared region). Its lock word follows the kernel's robust futex
// protocol: the owning thread's id, FUTEX_WAITERS while someone may sleep, and
// FUTEX_OWNER_DIED once the owner has gone. Every locked robust mutex is on its
// owning thread's robust list, which the kernel walks when the thread ends or
// calls exec, however that happens (return, SIGKILL, exec): in one atomic step
// it marks the word OWNER_DIED and wakes a sleeper. So a dead owner is seen in
// the very word waiters sleep on, and no wake-up can be lost to a race between
// a death and a sleep (models/mutex.pml checks this, and the lost wake-up of a
// watcher that only wakes).
//
// Who owns it is what two things say, never an id kept beside the lock:
//   the word, which the kernel clears of a thread that ends holding it before
//     that thread's id can be given to anyone else;
//   this thread's own record (t_owned: every mutex it owns, named or not),
//     which ends with the thread, so a newcomer that is given an ended
//     owner's thread or process id owns nothing.
// A release and a last close act only on the record, and end the process
// when the word disagrees (the file was written over). glibc's robust unlock
// trusts the owner id it keeps in the lock and follows the list links stored
// there: called by a thread that did not lock it, it would clear an
// abandonment and rewrite that thread's own robust list through a dead
// owner's links. So pthread_mutex_unlock is called only by a thread whose
// record holds the mutex.
//
// Beside the word, the state keeps, written only by the owner while it holds
// the lock:
//   depth: levels held, so that the release that makes it free (and the last
//     close) knows when; left as it was by an owner that ends holding it, and
//     set afresh by the next owner. The lock itself is taken once, whatever
//     the depth: the owner's further levels never call it, and only the
//     release that makes the mutex free unlocks it.
//   abandoned: set by a process whose last handle is closed by the owning
//     thread (it lets go of every level first); the next owner reads and clears
//     it and is told WAIT_ABANDONED, as after a death.
// Both are relaxed: written by the owner under the lock and read after taking
// it, which orders them after the previous owner's writes.
// A robust mutex must not be unmapped or freed while locked, since its owner's
// robust list points into it: a last close while another thread of the
// process owns the mutex (the word names one of this process's threads, which
// the kernel confirms; or one that has ended and whose robust list the kernel
// has not yet walked) keeps the memory until the process ends, but lets go of
// the name. So a record never names freed memory, nor memory reused for
// another mutex. An open of the name in this process while the mutex lives
// (another process has held it since) uses that memory again
// (shared_region.cpp, C'): the owner's record and its robust list name the
// mutex where it has always been, so the owner releases it through the new
// handle, or takes it again, as through the old. Once no process held it, the
// name leads to a new file and a new mutex, which no thread owns.
// The kept memory through the life events below: the owner ending (also by
// exec, or with its process) while it is kept is walked by the kernel in
// memory still mapped, so other holders, and a reopen, find it abandoned; the
// other holders ending meanwhile leave the name removed, or the file to its
// next opener, which replaces it with a new one rather than write it afresh,
// so a reopen never joins a kept file that another mutex has since used; a
// fork child has no kept memory (not mapped there, and forgotten), so its
// open maps the file itself and its thread owns nothing; ids coming round
// change nothing, the record being keyed by the kept address.
//
// The lock barges (a release leaves it free for whoever comes first), but
// its releases are handed to its sleepers once one of them has slept about
// a millisecond: the hand-off words beside the lock (internal/hand_off.h,
// which walks them through the life events) count every waiter that sleeps.
// A wait, in order:
//   1. the owner again: one more level;
//   2. try the lock; taken, it is kept unless the hand-off is marked as
//      standing (and the clock bears it out), else given back at once;
//   3. spin, reading the word, trying only when it reads free, and stopping
//      at a standing hand-off (a try that took it gives it back as in 2);
//   4. count itself, then hold off while the hand-off stands and it has not
//      starved and no counted waiter has taken the lock since it counted
//      itself; then sleep on the lock in slices of kRenewNs, counting itself
//      again after each; obtained or at its limit, take itself off the
//      count (the first waiter that began after the hand-off did, and had
//      the mutex before it starved, ends it).
// A release while waiters are counted marks the hand-off first if its time
// has come (at a release that will wake a sleeper, else at a thread's pace
// of looking at the clock), so that step 2 reads no clock. models/mutex.pml
// checks the hand-off in this order (HAND_OFF).
//
// What can happen to a thread or a process (common/linux/README.md), and what
// follows here:
// - A thread ends (return, pthread_exit) or its process ends (exit, a kill,
//   exec) at any step. Holding the mutex, also between taking the lock and
//   writing its record, or between forgetting it and the unlock: the kernel
//   marks the word and the next owner is told WAIT_ABANDONED. Asleep on it:
//   nothing counts sleepers but the kernel's WAITERS bit (a named wait's
//   record, sleeper_records.h, is for the view alone); a woken waiter that
//   dies before retaking the word passes the wake on (Linux 5.5 on), and a
//   named wait sleeps in slices for the rest (models/mutex.pml,
//   UNSLICED_WAIT). At exit(), a global's destructor that closes the
//   process's last handle lets go as any last close by the owner does: the
//   record outlives the thread_locals' destructors. Counted in the hand-off
//   words: its count is forgotten within two buckets (hand_off.h); until
//   then a newcomer holds off no longer than until it starves itself, and
//   sleeps on a lock that is free (nothing is handed to a waiter by name,
//   so nothing waits on a dead one). A releaser that ends between marking
//   the hand-off and its unlock still owns the mutex: it is abandoned as
//   above, and the mark it left is checked against the clock by whoever
//   reads it.
// - An abandoned mutex goes to whoever obtains it first, hand-off or not: a
//   barging try that is told EOWNERDEAD keeps it, since giving it back would
//   first make it consistent and lose the abandonment for the next owner.
//   The hand-off goes on at that owner's release.
// - A wait of 0 ms (or one whose limit comes before it sleeps) counts
//   nothing: while the hand-off stands it gives back what its try took and
//   times out, as a wait behind a sleeper does where a release goes to the
//   sleeper. A counted waiter whose limit comes takes itself off the count;
//   the last one off ends the hand-off and lets every held-off waiter go.
// - A process stopped for ever holds the mutex for as long: waiters wait to
//   their limit, which is the caller's own. The handle counts' lock is this
//   process's own and never held across anything that waits. Stopped while
//   counted in the hand-off words, or woken by a release while stopped: as a
//   waiter that ends, and once it goes on it counts itself again.
// - A fork: the child's one thread owns nothing (its record is emptied); a
//   named mutex's memory is not mapped in the child, so its inherited handles
//   touch nothing; an unnamed mutex's copy still names a parent thread, which
//   the child's thread is not, and its inherited handles are refused anyway,
//   so neither copy's hand-off words are touched there. The handle counts'
//   lock is held across the fork.
// - A signal handler that waits for or releases a mutex while its thread is
//   in a mutex call may find the record half written: like a pthread mutex,
//   a mutex is not to be used from a signal handler.
// - An id comes round: see above; the word never names a thread that has
//   ended unless the thread held more robust mutexes than the kernel's list
//   walk takes (2048, mutexes.h), and then nothing can abandon the rest.
// - A handle value or a name reused while a call on it is in flight: the
//   call goes on with its own object (kernel_object.h), and the record is
//   keyed by the state's memory, which a held mutex never gives up.
// - No processor to spin on: the first try's spin follows spin.h (it yields
//   on one or two processors only while yields come back in time); a wait
//   whose limit has come neither spins nor sleeps. The hand-off's time is
//   counted before the sleep, so that a holder that keeps the one processor
//   gives way at it without the sleeper having to run first.
#include "linux/mutexes.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "linux/internal/fatal.h"
#include "linux/internal/hand_off.h"
#include "linux/internal/handle_counts.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/robust_mutex.h"
#include "linux/internal/sleeper_records.h"
#include "linux/internal/spin.h"
#include "linux/internal/trace_hooks.h"
#include "linux/threads.h"

namespace linux_layer {

namespace {

// On a cache line of its own: the lock word, and what its owner reads and
// writes while it holds it. The hand-off words are on the next line: the
// waiters that go to sleep write them, and a write on the lock's line would
// take it from the holder (measured: 4 threads contending on 15 cores pass
// the mutex a quarter faster so).
struct alignas(64) MutexState {
    pthread_mutex_t lock;
    std::uint32_t depth = 0;
    std::atomic<std::uint32_t> abandoned{0};
    // Its waiters, and whether releases go to them (hand_off.h).
    alignas(64) HandOffWords handOff;
    // Who sleeps, for the view (sleeper_records.h).
    SleeperRecords sleepers;
};

// The mutexes this thread owns, named or not, each once however many levels
// it holds: the first few inline, which is all most threads ever need, the
// rest in an array of its own, so that the record is complete however many it
// owns. Trivially destructible, as every thread_local of the layer: a
// thread's own objects' destructors, and at exit the globals', may release a
// mutex after the thread's thread_locals are gone. The array is freed by a
// key's destructor, which runs after those.
constexpr std::size_t kOwnedInline = 8;
constexpr std::size_t kNotOwned = static_cast<std::size_t>(-1);

struct OwnedByThisThread {
    std::array<const MutexState*, kOwnedInline> first{};
    std::size_t count = 0;
    const MutexState** beyond = nullptr;  // those after the first ones
    std::size_t capacity = 0;             // of `beyond`
};

thread_local OwnedByThisThread t_owned;

// At the thread's end: anything released later (by another key's
// destructor) beyond the first ones is refused, as unowned.
void FreeOwnedBeyond(void* beyond) {
    std::free(beyond);
    t_owned.beyond = nullptr;
    t_owned.capacity = 0;
    t_owned.count = std::min(t_owned.count, kOwnedInline);
}

// Made before main, so that no thread is ever inside its first making when
// another forks (pre_main.h).
constinit pthread_key_t g_ownedBeyondKey{};
[[gnu::constructor(pre_main::kLayerStart)]] void MakeOwnedBeyondKey() {
    if (const int error = pthread_key_create(&g_ownedBeyondKey, FreeOwnedBeyond); error != 0) {
        FailFatally("pthread_key_create", error);
    }
}

// Over the whole record, for a thread that owns more than kOwnedInline.
const MutexState*& OwnedAt(std::size_t index) {
    return index < kOwnedInline ? t_owned.first[index] : t_owned.beyond[index - kOwnedInline];
}
[[gnu::noinline]] std::size_t FindOwnedBeyond(const MutexState* state) {
    for (std::size_t index = t_owned.count; index-- > 0;) {
        if (OwnedAt(index) == state) return index;
    }
    return kNotOwned;
}
[[gnu::noinline]] void AddOwnedBeyond(const MutexState* state) {
    const std::size_t index = t_owned.count - kOwnedInline;
    if (index == t_owned.capacity) {
        const std::size_t capacity = std::max<std::size_t>(2 * t_owned.capacity, kOwnedInline);
        void* grown = std::realloc(t_owned.beyond, capacity * sizeof *t_owned.beyond);
        if (grown == nullptr) FailFatally("realloc", ENOMEM);
        t_owned.beyond = static_cast<const MutexState**>(grown);
        t_owned.capacity = capacity;
        pthread_setspecific(g_ownedBeyondKey, grown);
    }
    t_owned.beyond[index] = state;
    ++t_owned.count;
}
[[gnu::noinline]] void ForgetOwnedBeyond(std::size_t index) {
    --t_owned.count;
    OwnedAt(index) = OwnedAt(t_owned.count);
}

// Where the record holds `state`, or kNotOwned; the newest first, since
// mutexes are mostly released in the reverse order of taking.
std::size_t FindOwned(const MutexState* state) {
    const std::size_t count = t_owned.count;
    if (count > kOwnedInline) [[unlikely]] {
        return FindOwnedBeyond(state);
    }
    for (std::size_t index = count; index-- > 0;) {
        if (t_owned.first[index] == state) return index;
    }
    return kNotOwned;
}

void AddOwned(const MutexState* state) {
    if (t_owned.count >= kOwnedInline) [[unlikely]] {
        return AddOwnedBeyond(state);
    }
    t_owned.first[t_owned.count++] = state;
}

void ForgetOwned(std::size_t index) {
    if (t_owned.count > kOwnedInline) [[unlikely]] {
        return ForgetOwnedBeyond(index);
    }
    t_owned.first[index] = t_owned.first[--t_owned.count];
}

// The child's only thread is the one that forked, and owns nothing there.
void OwnNothingInChild() { t_owned.count = 0; }
[[gnu::constructor(pre_main::kChildCorrections)]] void RegisterForFork() {
    pthread_atfork(nullptr, nullptr, OwnNothingInChild);
}

pid_t CurrentThread() { return static_cast<pid_t>(GetCurrentThreadId()); }

// Whether `thread` is a live thread of this process (or one that has ended
// and whose robust list the kernel has not yet walked), as the kernel says.
bool IsThreadOfThisProcess(pid_t thread) {
    return syscall(SYS_tgkill, static_cast<pid_t>(GetCurrentProcessId()), thread, 0) == 0;
}

class MutexKernelObject final : public KernelObject {
  public:
    static constexpr ObjectKind kKind = ObjectKind::kMutex;
    MutexKernelObject() : KernelObject(kKind) {}

    // The owner that closes its process's last handle lets go, and the next
    // owner is told the mutex was abandoned. Decided here, in the closing
    // thread: a wait still in progress on this object may obtain the mutex
    // later, and keeps it.
    void OnClose() override {
        if (counted_ == nullptr || uncounted_ || state_.InheritedThroughFork()) return;
        uncounted_ = true;
        if (!handle_counts::Closed(counted_)) return;
        last_ = true;
        MutexState& mutex = state_.Get();
        const std::size_t owned = FindOwned(&mutex);
        if (owned == kNotOwned) return;
        EndIfDisputed(mutex);
        mutex.abandoned.store(1, std::memory_order_relaxed);
        ForgetOwned(owned);
        mutex.depth = 0;
        pthread_mutex_unlock(&mutex.lock);
    }

    ~MutexKernelObject() override {
        OnClose();  // for an object deleted without a close
        if (!last_) return;
        bool ownerDied = false;
        const pid_t holder = RobustMutexHolder(state_.Get().lock, ownerDied);
        if (holder != 0 && IsThreadOfThisProcess(holder)) {
            // A thread of this process owns it (one that obtained it after
            // the close, or another owner all along), or has ended and the
            // kernel has not yet walked its robust list: that list still
            // points here, and its end must still abandon the mutex to
            // processes that hold the name. The memory stays; the name goes
            // as with any last close.
            state_.KeepForProcessLifetime();
        }
    }

    bool Open(LPCWSTR name, bool initialOwner, bool& existed) {
        const bool shared = name != nullptr && *name != L'\0';
        const auto initialize = [shared, initialOwner](MutexState& fresh) {
            InitializeRobustMutex(fresh.lock, shared, RobustKind::kRecursive);
            // The creator owns it from the instant the name exists. Nobody else
            // can hold a mutex this fresh, so trying is taking.
            if (initialOwner) TakeOwnership(fresh, pthread_mutex_trylock(&fresh.lock));
        };
        const auto undoInitialize = [](MutexState& fresh) {
            if (const std::size_t owned = FindOwned(&fresh); owned != kNotOwned) {
                ForgetOwned(owned);
                fresh.depth = 0;
                pthread_mutex_unlock(&fresh.lock);
            }
        };
        if (!state_.Open(name, kKind, initialize, ForgetSleepersOfHolder<MutexState>, existed,
                         nullptr, undoInitialize, false)) {
            return false;
        }
        counted_ = &state_.Get();
        handle_counts::Opened(counted_);
        return true;
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        MutexState& mutex = state_.Get();
        // The owner again: one more level, which the lock need not hear of.
        if (FindOwned(&mutex) != kNotOwned) {
            ++mutex.depth;
            return WaitOutcome::kObtained;
        }
        const int result = pthread_mutex_trylock(&mutex.lock);
        if (result != 0) return WaitContended(mutex, result, milliseconds);
        if (HandOff::Marked(mutex.handOff)) [[unlikely]] {
            return WaitContended(mutex, result, milliseconds);
        }
        return RecordOwner(mutex, false);
    }

    bool Release() {
        MutexState& mutex = state_.Get();
        const std::size_t owned = FindOwned(&mutex);
        if (owned == kNotOwned) return RefuseRelease();
        EndIfDisputed(mutex);
        if (--mutex.depth != 0) return true;
        ForgetOwned(owned);
        if (!HandOff::Idle(mutex.handOff)) [[unlikely]] {
            MarkHandOff(mutex);
        }
        if (const int error = pthread_mutex_unlock(&mutex.lock); error != 0) {
            FailFatally("pthread_mutex_unlock", error, &mutex.lock);
        }
        return true;
    }

  private:
    // What a try that may barge gives besides pthread_mutex_trylock's
    // results: the mutex's releases go to its sleepers.
    static constexpr int kHandedOff = -1;

    // The rest of a wait whose first try did not simply obtain the mutex:
    // it found it held (`result` EBUSY), obtained it from an owner that died
    // (EOWNERDEAD), or obtained it free while the hand-off is marked (0). Out
    // of line, so that the uncontended path keeps a small frame and builds no
    // deadline.
    [[gnu::noinline]] WaitOutcome WaitContended(MutexState& mutex, int result, DWORD milliseconds) {
        HandOff handOff(mutex.handOff, state_.Scope());
        const Deadline deadline = Deadline::After(milliseconds);
        if (result == 0) result = KeepUnlessHandedOff(mutex, handOff);
        if (result == EBUSY) {
            deadline.Start();
            SpinUntil(deadline, [&] { return (result = TryBarging(mutex, handOff)) != EBUSY; });
        }
        if (result == 0 || result == EOWNERDEAD) return TakeOwnership(mutex, result);
        if (HasPassed(deadline)) return WaitOutcome::kTimedOut;
        return SleepForLock(mutex, handOff, deadline);
    }

    // Sleeps on the lock, counted among its waiters, until it obtains the
    // mutex or the deadline comes; while the mutex's releases go to its
    // sleepers, a waiter that has not starved holds off until the next of
    // them has taken it, then queues behind them (hand_off.h). It wakes every
    // kRenewNs to count itself again.
    WaitOutcome SleepForLock(MutexState& mutex, HandOff& handOff, const Deadline& deadline) {
        const RecordedSleep asleep(mutex.sleepers, state_.Region());
        HandOff::Waiter waiter;
        waiter.sinceNs = ClockNs(CLOCK_MONOTONIC);
        handOff.Count(waiter, waiter.sinceNs);
        bool queued = false;
        for (std::uint64_t now = waiter.sinceNs;;) {
            int result = ETIMEDOUT;
            queued = queued || handOff.MayQueue(waiter, now);
            if (!queued) {
                handOff.HoldOff(waiter, deadline);
            } else {
                const Deadline slice = Deadline::AtNs(now + kRenewNs);
                state_.EndIfDamaged();
                result = LockRobustMutexBy(mutex.lock, slice.Before(deadline) ? slice : deadline);
                state_.EndIfDamaged();
            }
            now = ClockNs(CLOCK_MONOTONIC);
            const bool obtained = result == 0 || result == EOWNERDEAD;
            if (obtained || HasPassed(deadline)) {
                handOff.Leave(waiter, obtained, now);
                return obtained ? TakeOwnership(mutex, result) : WaitOutcome::kTimedOut;
            }
            handOff.Renew(waiter, now);
        }
    }

    // Before a release while waiters are counted, marks the hand-off if its
    // time has come: at a release that will wake a sleeper (the kernel's word
    // says one may be asleep), which makes a system call anyway, and at the
    // pace of ReleaseClock for the others.
    [[gnu::noinline]] void MarkHandOff(MutexState& mutex) const {
        if (TimeToLook() || RobustMutexMayHaveSleepers(mutex.lock)) {
            HandOff(mutex.handOff, state_.Scope()).MarkIfStanding(ReleaseClock());
        }
    }

    // One try of a waiter that is not counted: kHandedOff while the hand-off
    // stands, else pthread_mutex_trylock's result, after giving back a mutex
    // it took as the hand-off began.
    static int TryBarging(MutexState& mutex, HandOff& handOff) {
        if (HandOff::Marked(mutex.handOff) && handOff.Stands(ClockNs(CLOCK_MONOTONIC))) {
            return kHandedOff;
        }
        // Only a read while it is held: a try that writes takes the lock's
        // cache line from its holder, which then waits for it back to let go.
        bool ownerDied = false;
        if (RobustMutexHolder(mutex.lock, ownerDied) != 0) return EBUSY;
        const int result = pthread_mutex_trylock(&mutex.lock);
        return result == 0 ? KeepUnlessHandedOff(mutex, handOff) : result;
    }

    // For a mutex just taken free by a waiter that is not counted: gives it
    // back while the hand-off stands (kHandedOff), else keeps it (0). Nothing
    // of the owner has been recorded yet, and an abandonment stays for the
    // next owner.
    static int KeepUnlessHandedOff(MutexState& mutex, HandOff& handOff) {
        if (!HandOff::Marked(mutex.handOff) || !handOff.Stands(ClockNs(CLOCK_MONOTONIC))) return 0;
        if (const int error = pthread_mutex_unlock(&mutex.lock); error != 0) {
            FailFatally("pthread_mutex_unlock", error, &mutex.lock);
        }
        return kHandedOff;
    }

    // A release by a thread whose record does not hold the mutex, whatever
    // the lock says.
    [[gnu::cold, gnu::noinline]] bool RefuseRelease() const {
        state_.EndIfDamaged();
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }

    // This thread's record holds the mutex: the kernel's word must name this
    // thread, with a level held, unless the shared state was written over.
    void EndIfDisputed(const MutexState& mutex) const {
        if (!RobustMutexWordNames(mutex.lock, CurrentThread()) || mutex.depth == 0) [[unlikely]] {
            state_.EndIfDamaged(true);
        }
    }

    // Turns the result of taking the lock into the wait's outcome, recording
    // the new owner.
    static WaitOutcome TakeOwnership(MutexState& mutex, int result) {
        bool abandoned = false;
        switch (result) {
            case 0:
                break;
            case EOWNERDEAD:
                // The owner ended holding it: the kernel marked the word.
                pthread_mutex_consistent(&mutex.lock);
                abandoned = true;
                break;
            case ETIMEDOUT:
                return WaitOutcome::kTimedOut;
            default:
                FailFatally("pthread_mutex_lock", result, &mutex.lock);
        }
        return RecordOwner(mutex, abandoned);
    }

    // Records this thread as the owner of the mutex it has just locked.
    static WaitOutcome RecordOwner(MutexState& mutex, bool abandoned) {
        mutex.depth = 1;
        AddOwned(&mutex);
        // Read before it is cleared: an exchange on every ownership would cost
        // as much again as taking the mutex.
        if (mutex.abandoned.load(std::memory_order_relaxed) != 0 &&
            mutex.abandoned.exchange(0, std::memory_order_relaxed) != 0) {
            abandoned = true;
        }
        return abandoned ? WaitOutcome::kAbandoned : WaitOutcome::kObtained;
    }

    ObjectState<MutexState> state_;
    // The state as counted among this process's handles, or null before Open succeeds.
    const MutexState* counted_ = nullptr;
    // OnClose has taken this handle out of the counts; it was the process's last.
    bool uncounted_ = false;
    bool last_ = false;
};

}  // namespace

void view::DescribeMutex(const void* state, MutexView& view, SleeperFindings& sleepers) {
    const auto& mutex = *static_cast<const MutexState*>(state);
    sleepers.records = RecordsInUse(mutex.sleepers);
    // Only the kernel's word says who holds it: the kernel clears or marks it
    // when its owner ends, while the depth beside it stays as last written.
    bool ownerDied = false;
    view.ownerThread = RobustMutexHolder(mutex.lock, ownerDied);
    view.ownerGone = ownerDied;
    view.depth = view.ownerThread != 0 ? mutex.depth : 0;
}

}  // namespace linux_layer

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
    return linux_layer::CreateObject<linux_layer::MutexKernelObject>(name, initial_owner != FALSE);
}

BOOL ReleaseMutex(HANDLE handle) {
    if (trace::LayerWraps()) return trace::g_layerHooks->releaseMutex(handle);
    const auto mutex = linux_layer::FromHandleOfKind<linux_layer::MutexKernelObject>(handle);
    if (mutex == nullptr) return FALSE;
    return mutex->Release() ? TRUE : FALSE;
}
