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
// Beside the word, the state keeps who owns it and how often, written only by
// the owner while it holds the lock:
//   ownerThread, ownerProcess: 0 while free; set after taking the lock, cleared
//     before the last release, so a reader that sees its own id is the owner.
//   depth: levels held, for the release that must clear the owner first.
//   abandoned: set by a process whose last handle is closed by the owning
//     thread (it lets go of every level first); the next owner reads and clears
//     it and is told WAIT_ABANDONED, as after a death.
// Those four are relaxed: each is written by the owner under the lock and read
// either after taking the lock (which orders them after the previous owner's
// writes) or by a thread comparing them with its own id, which only that
// thread ever stores, so it sees its own store or an older value that is not
// its id. The last handle's close reads them without the lock, but with no
// handle left in the process no thread of it can change them meanwhile.
// A robust mutex must not be unmapped or freed while locked, since its owner's
// robust list points into it: a last close while another thread of the process
// owns the mutex (or has ended and the kernel has not yet walked its list) keeps
// the memory until the process ends, but lets go of the name.
#include "linux/mutexes.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <map>

#include "linux/internal/fatal.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/object_state.h"
#include "linux/internal/object_view.h"
#include "linux/internal/robust_mutex.h"
#include "linux/internal/spin.h"
#include "linux/internal/thread_safety.h"
#include "linux/internal/trace_hooks.h"
#include "linux/threads.h"

namespace linux_layer {

namespace {

struct MutexState {
    pthread_mutex_t lock;
    std::atomic<pid_t> ownerThread{0};
    std::atomic<pid_t> ownerProcess{0};
    std::uint32_t depth = 0;
    std::atomic<std::uint32_t> abandoned{0};
};

// How many handles of this process use each mutex state, so that the last one
// to close knows it is the last.
struct HandleCounts {
    Mutex mutex;
    std::map<const MutexState*, int> counts GUARDED_BY(mutex);
};

HandleCounts& Counts() {
    static HandleCounts& s_counts = *new HandleCounts();  // used by global destructors too
    return s_counts;
}

// A fork while another thread counts must not leave the child's copy locked.
void HoldCountsForFork() ACQUIRE(Counts().mutex) { Counts().mutex.lock(); }
void ReleaseCountsAfterFork() RELEASE(Counts().mutex) { Counts().mutex.unlock(); }
// The parent's counts are not the child's: a state the child opens anew may
// be mapped where one of the parent's was.
void ReleaseCountsInChild() RELEASE(Counts().mutex) {
    Counts().counts.clear();
    Counts().mutex.unlock();
}
[[maybe_unused]] const int s_countsForkHandlers =
    pthread_atfork(HoldCountsForFork, ReleaseCountsAfterFork, ReleaseCountsInChild);

// The named mutexes this thread owns, as this process's own memory says: a
// release that the shared state disputes shows that the state was written
// over (the shared words alone cannot tell). A handful is plenty; beyond it,
// an ownership goes unrecorded and such damage unseen.
struct OwnedByThisThread {
    std::array<const MutexState*, 4> states{};
    std::size_t count = 0;

    void Add(const MutexState* state) {
        if (count < states.size()) states[count++] = state;
    }
    void Remove(const MutexState* state) {
        for (std::size_t i = 0; i < count; ++i) {
            if (states[i] == state) {
                states[i] = states[--count];
                return;
            }
        }
    }
    bool Has(const MutexState* state) const {
        return std::find(states.begin(), states.begin() + static_cast<std::ptrdiff_t>(count),
                         state) != states.begin() + static_cast<std::ptrdiff_t>(count);
    }
};

thread_local OwnedByThisThread t_owned;

// The child's only thread is the one that forked, and owns nothing there.
[[maybe_unused]] const int s_ownedForkHandler =
    pthread_atfork(nullptr, nullptr, [] { t_owned = OwnedByThisThread(); });

pid_t CurrentThread() { return static_cast<pid_t>(GetCurrentThreadId()); }
pid_t CurrentProcess() { return static_cast<pid_t>(GetCurrentProcessId()); }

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
        {
            HandleCounts& handles = Counts();
            MutexLock guard(handles.mutex);
            if (--handles.counts[counted_] > 0) return;
            handles.counts.erase(counted_);
        }
        last_ = true;
        MutexState& mutex = state_.Get();
        if (mutex.ownerProcess.load(std::memory_order_relaxed) != CurrentProcess() ||
            mutex.ownerThread.load(std::memory_order_relaxed) != CurrentThread()) {
            return;
        }
        mutex.abandoned.store(1, std::memory_order_relaxed);
        t_owned.Remove(&mutex);
        const std::uint32_t levels = mutex.depth;
        mutex.depth = 0;
        mutex.ownerThread.store(0, std::memory_order_relaxed);
        mutex.ownerProcess.store(0, std::memory_order_relaxed);
        for (std::uint32_t level = 0; level < levels; ++level) pthread_mutex_unlock(&mutex.lock);
    }

    ~MutexKernelObject() override {
        OnClose();  // for an object deleted without a close
        if (!last_) return;
        MutexState& mutex = state_.Get();
        if (mutex.ownerProcess.load(std::memory_order_relaxed) != CurrentProcess()) return;
        const pid_t owner = mutex.ownerThread.load(std::memory_order_relaxed);
        if (owner != 0 && RobustMutexWordNames(mutex.lock, owner)) {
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
            if (initialOwner) TakeOwnership(fresh, pthread_mutex_trylock(&fresh.lock), shared);
        };
        const auto undoInitialize = [](MutexState& fresh) {
            t_owned.Remove(&fresh);
            if (fresh.depth != 0) {
                fresh.depth = 0;
                fresh.ownerThread.store(0, std::memory_order_relaxed);
                pthread_mutex_unlock(&fresh.lock);
            }
        };
        if (!state_.Open(name, kKind, initialize, nullptr, existed, nullptr, undoInitialize)) {
            return false;
        }
        counted_ = &state_.Get();
        HandleCounts& handles = Counts();
        MutexLock guard(handles.mutex);
        ++handles.counts[counted_];
        return true;
    }

    WaitOutcome Wait(DWORD milliseconds) override {
        MutexState& mutex = state_.Get();
        const int result = pthread_mutex_trylock(&mutex.lock);
        if (result != 0) return WaitContended(mutex, result, milliseconds);
        if (mutex.depth != 0 &&
            mutex.ownerThread.load(std::memory_order_relaxed) == CurrentThread()) {
            ++mutex.depth;  // the owner again
            return WaitOutcome::kObtained;
        }
        return RecordOwner(mutex, state_.Region() != nullptr, false);
    }

    bool Release() {
        MutexState& mutex = state_.Get();
        // Only the owner goes on to read the depth, which the owner alone writes.
        if (mutex.ownerThread.load(std::memory_order_relaxed) != CurrentThread() ||
            mutex.depth == 0) {
            return RefuseRelease(mutex);
        }
        // The owner's two ids change together.
        assert(mutex.ownerProcess.load(std::memory_order_relaxed) == CurrentProcess());
        if (--mutex.depth == 0) {
            // Cleared while still held, so nobody ever reads a stale owner.
            mutex.ownerThread.store(0, std::memory_order_relaxed);
            mutex.ownerProcess.store(0, std::memory_order_relaxed);
            if (state_.Region() != nullptr) t_owned.Remove(&mutex);
        }
        if (const int error = pthread_mutex_unlock(&mutex.lock); error != 0) {
            FailFatally("pthread_mutex_unlock", error, &mutex.lock);
        }
        return true;
    }

  private:
    // The rest of a wait whose first try did not obtain the mutex free, with
    // that try's result. Out of line, so that the uncontended path keeps a
    // small frame and builds no deadline.
    [[gnu::noinline]] WaitOutcome WaitContended(MutexState& mutex, int result, DWORD milliseconds) {
        if (result == EBUSY) {
            const Deadline deadline = Deadline::After(milliseconds);
            deadline.Start();
            if (!SpinUntil(
                    [&] { return (result = pthread_mutex_trylock(&mutex.lock)) != EBUSY; })) {
                state_.EndIfDamaged();
                result = LockRobustMutexUntil(mutex.lock, deadline, state_.Region() != nullptr);
                state_.EndIfDamaged();
            }
        }
        return TakeOwnership(mutex, result, state_.Region() != nullptr);
    }

    // A release by a thread that does not own the mutex.
    [[gnu::cold, gnu::noinline]] bool RefuseRelease(const MutexState& mutex) const {
        // Not the owner, unless the shared state was written over: this
        // process recorded the ownership, or the kernel's word still names
        // this thread.
        state_.EndIfDamaged(t_owned.Has(&mutex) ||
                            RobustMutexWordNames(mutex.lock, CurrentThread()));
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }

    // Turns the result of taking the lock into the wait's outcome, recording
    // the new owner.
    static WaitOutcome TakeOwnership(MutexState& mutex, int result, bool named) {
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
        return RecordOwner(mutex, named, abandoned);
    }

    // Records this thread as the owner of the mutex it has just locked.
    static WaitOutcome RecordOwner(MutexState& mutex, bool named, bool abandoned) {
        // A live owner clears its id before its last release.
        assert(abandoned || mutex.ownerThread.load(std::memory_order_relaxed) == 0);
        mutex.ownerThread.store(CurrentThread(), std::memory_order_relaxed);
        mutex.ownerProcess.store(CurrentProcess(), std::memory_order_relaxed);
        mutex.depth = 1;
        if (named) t_owned.Add(&mutex);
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

void view::DescribeMutex(const void* state, MutexView& view) {
    const auto& mutex = *static_cast<const MutexState*>(state);
    // Only the kernel's word proves who holds it: the kernel clears or marks
    // it when its owner ends, while the ids beside it stay as last written.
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
    if (linux_layer::trace::Wraps()) return linux_layer::trace::g_hooks->releaseMutex(handle);
    const auto mutex = linux_layer::FromHandleOfKind<linux_layer::MutexKernelObject>(handle);
    if (mutex == nullptr) return FALSE;
    return mutex->Release() ? TRUE : FALSE;
}
