#include "posix/mutexes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "posix/death_watch.h"
#include "posix/kernel_object.h"
#include "posix/mutex_ownership.h"
#include "posix/object_state.h"
#include "posix/spin.h"
#include "posix/threads.h"
#include "trace.h"

namespace posix {

namespace {

// The owner word: 0 when free, else the owning process's holder number plus 1
// in the low bits, with kSleepers set while someone may sleep on the word.
constexpr std::uint32_t kSleepers = 0x80000000u;
constexpr std::uint32_t kOwnerMask = ~kSleepers;

struct MutexState {
    std::atomic<std::uint32_t> owner{0};
    // Which thread of the owning process owns it; 0 when none.
    std::atomic<std::uint32_t> ownerThread{0};
    // How often the owner has obtained it; touched only by the owner.
    std::atomic<std::uint32_t> depth{0};
    // Set when an owner vanished without releasing; reported to the next owner.
    std::atomic<std::uint32_t> abandoned{0};
};

// Frees a mutex whose owner is gone and wakes its sleepers. `ownerCode` is the
// owner it must still have; a later owner is left alone.
void Abandon(MutexState& mutex, std::uint32_t ownerCode, FutexScope scope) {
    std::uint32_t word = mutex.owner.load(std::memory_order_acquire);
    if ((word & kOwnerMask) != ownerCode) return;
    mutex.abandoned.store(1, std::memory_order_relaxed);
    mutex.ownerThread.store(0, std::memory_order_relaxed);
    mutex.depth.store(0, std::memory_order_relaxed);
    if (mutex.owner.compare_exchange_strong(word, 0, std::memory_order_release)) {
        FutexWake(mutex.owner, kWakeAll, scope);
    }
}

// Which mutex states are mapped in this process, with how many handles use
// each: a thread that ends abandons only what is still there. The mutex also
// keeps a state from being unmapped while such a thread abandons it.
struct LiveMutexes {
    std::mutex mutex;
    std::map<const MutexState*, int> handles;
};

LiveMutexes& Live() {
    static LiveMutexes& s_live = *new LiveMutexes();  // used by global destructors too
    return s_live;
}

struct OwnedMutex {
    MutexState* state;
    std::uint32_t ownerCode;
    FutexScope scope;
};

// The mutexes a thread owns. A plain pointer, since a thread_local object
// would be destroyed at exit before the globals whose destructors release
// mutexes; it stays allocated while the thread runs so that obtaining and
// releasing a mutex neither allocates nor counts references.
thread_local std::vector<OwnedMutex>* t_ownedMutexes = nullptr;
// Set as the thread's thread_local objects are destroyed: from then on the
// list goes as soon as it is empty.
thread_local bool t_threadEnding = false;

void DeleteOwnedListIfEmpty() {
    if (t_ownedMutexes != nullptr && t_ownedMutexes->empty()) {
        delete t_ownedMutexes;
        t_ownedMutexes = nullptr;
    }
}

// Frees the list of a thread that ends owning nothing, however it was started.
struct OwnedListReaper {
    ~OwnedListReaper() {
        t_threadEnding = true;
        DeleteOwnedListIfEmpty();
    }
};
thread_local OwnedListReaper t_ownedListReaper;

void RememberOwned(const OwnedMutex& owned) {
    if (t_ownedMutexes == nullptr) {
        t_ownedMutexes = new std::vector<OwnedMutex>();
        static_cast<void>(&t_ownedListReaper);  // odr-use: arranges its destruction
    }
    t_ownedMutexes->push_back(owned);
}

void ForgetOwned(const MutexState* state) {
    if (t_ownedMutexes == nullptr) return;
    auto& owned = *t_ownedMutexes;
    // The order does not matter, and the mutex obtained last is usually the
    // one released first.
    for (auto entry = owned.rbegin(); entry != owned.rend(); ++entry) {
        if (entry->state == state) {
            *entry = owned.back();
            owned.pop_back();
            break;
        }
    }
    if (t_threadEnding) DeleteOwnedListIfEmpty();
}

class MutexObject final : public KernelObject {
  public:
    MutexObject() : KernelObject(ObjectKind::kMutex) {}

    ~MutexObject() override {
        if (registered_ == nullptr) return;
        // Before the state may be unmapped: a thread that ends from now on
        // leaves it alone.
        std::lock_guard<std::mutex> guard(Live().mutex);
        if (--Live().handles[registered_] == 0) Live().handles.erase(registered_);
    }

    bool Open(LPCWSTR name, bool& existed) {
        if (!state_.Open(
                name, SharedKind::kMutex, [](MutexState&) {},
                [](MutexState& mutex, int holder) {
                    Abandon(mutex, CodeOf(holder), FutexScope::kShared);
                },
                existed)) {
            return false;
        }
        registered_ = &state_.Get();
        std::lock_guard<std::mutex> guard(Live().mutex);
        ++Live().handles[registered_];
        return true;
    }

    WaitOutcome Wait(const Deadline& deadline) override {
        MutexState& mutex = state_.Get();
        const std::uint32_t self = GetCurrentThreadId();
        const std::uint32_t mine = OwnerCode();
        // A free mutex first: the caller cannot own one that nobody owns.
        std::uint32_t expected = 0;
        if (mutex.owner.compare_exchange_strong(expected, mine, std::memory_order_acquire)) {
            return BecomeOwner(mutex, self);
        }
        if (OwnedByCaller(mutex, mine, self)) {
            mutex.depth.store(mutex.depth.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
            return WaitOutcome::kObtained;
        }
        deadline.Start();
        if (SpinUntil([&] {
                expected = 0;
                return mutex.owner.compare_exchange_weak(expected, mine, std::memory_order_acquire);
            })) {
            return BecomeOwner(mutex, self);
        }
        for (;;) {
            std::uint32_t word = mutex.owner.load(std::memory_order_relaxed);
            // Having slept, this thread takes the sleepers bit along: others may
            // still sleep, and its release must wake them.
            if ((word & kOwnerMask) == 0) {
                if (mutex.owner.compare_exchange_weak(word, mine | kSleepers,
                                                      std::memory_order_acquire)) {
                    return BecomeOwner(mutex, self);
                }
                continue;
            }
            const std::optional<ScopedDeathWatch> watch = WatchOwner(word);
            if (RecoverVanishedOwner(word)) continue;
            if ((word & kSleepers) == 0 && !mutex.owner.compare_exchange_weak(
                                               word, word | kSleepers, std::memory_order_relaxed)) {
                continue;
            }
            if (FutexWait(mutex.owner, word | kSleepers, deadline, state_.Scope()) ==
                FutexWaitResult::kTimedOut) {
                word = mutex.owner.load(std::memory_order_relaxed);
                if ((word & kOwnerMask) != 0 && !RecoverVanishedOwner(word)) {
                    return WaitOutcome::kTimedOut;
                }
            }
        }
    }

    bool Release() {
        MutexState& mutex = state_.Get();
        if (!OwnedByCaller(mutex, OwnerCode(), GetCurrentThreadId())) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        // Only the owner touches the depth, so a plain read and write suffice.
        const std::uint32_t depth = mutex.depth.load(std::memory_order_relaxed);
        mutex.depth.store(depth - 1, std::memory_order_relaxed);
        if (depth > 1) return true;
        mutex.ownerThread.store(0, std::memory_order_relaxed);
        ForgetOwned(&mutex);
        if ((mutex.owner.exchange(0, std::memory_order_release) & kSleepers) != 0) {
            FutexWake(mutex.owner, kWakeAll, state_.Scope());
        }
        return true;
    }

  private:
    static std::uint32_t CodeOf(int holder) { return static_cast<std::uint32_t>(holder) + 1; }
    // An unnamed mutex has a single process, which takes the code of holder 0.
    std::uint32_t OwnerCode() const { return CodeOf(std::max(state_.Holder(), 0)); }

    static bool OwnedByCaller(const MutexState& mutex, std::uint32_t mine, std::uint32_t self) {
        return (mutex.owner.load(std::memory_order_acquire) & kOwnerMask) == mine &&
               mutex.ownerThread.load(std::memory_order_relaxed) == self;
    }

    WaitOutcome BecomeOwner(MutexState& mutex, std::uint32_t self) {
        mutex.ownerThread.store(self, std::memory_order_relaxed);
        mutex.depth.store(1, std::memory_order_relaxed);
        RememberOwned({&mutex, OwnerCode(), state_.Scope()});
        // Read before it is cleared: an exchange on every ownership would cost as
        // much again as taking the mutex.
        const bool abandoned = mutex.abandoned.load(std::memory_order_relaxed) != 0 &&
                               mutex.abandoned.exchange(0, std::memory_order_relaxed) != 0;
        return abandoned ? WaitOutcome::kAbandoned : WaitOutcome::kObtained;
    }

    // The owner's holder number when it is another process's, else -1.
    int ForeignOwner(std::uint32_t word) const {
        const std::uint32_t owner = word & kOwnerMask;
        if (state_.Region() == nullptr || owner == 0 || owner == OwnerCode()) return -1;
        return static_cast<int>(owner) - 1;
    }

    // For an owner in another process: frees the mutex if that process has
    // gone. True when the mutex was freed.
    bool RecoverVanishedOwner(std::uint32_t word) {
        const int owner = ForeignOwner(word);
        return owner >= 0 && state_.Region()->RecoverIfGone(owner);
    }

    // Before sleeping on a mutex that another process owns: its end must wake us.
    std::optional<ScopedDeathWatch> WatchOwner(std::uint32_t word) {
        const int owner = ForeignOwner(word);
        if (owner < 0) return std::nullopt;
        return std::optional<ScopedDeathWatch>(std::in_place, state_.Region()->HolderProcess(owner),
                                               state_.Get().owner);
    }

    ObjectState<MutexState> state_;
    // The state as entered among the live ones, or null before Open succeeds.
    const MutexState* registered_ = nullptr;
};

}  // namespace

void AbandonMutexesOwnedByThisThread() {
    std::unique_ptr<std::vector<OwnedMutex>> owned(t_ownedMutexes);
    t_ownedMutexes = nullptr;
    if (!owned) return;
    const std::uint32_t self = GetCurrentThreadId();
    std::lock_guard<std::mutex> guard(Live().mutex);
    for (const OwnedMutex& entry : *owned) {
        // A state closed meanwhile may be gone, and one still there may have a
        // new owner by now: abandon only what this thread still owns.
        if (Live().handles.count(entry.state) == 0 ||
            entry.state->ownerThread.load(std::memory_order_relaxed) != self) {
            continue;
        }
        Abandon(*entry.state, entry.ownerCode, entry.scope);
    }
}

}  // namespace posix

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
    auto mutex = std::make_unique<posix::MutexObject>();
    bool existed = false;
    if (!mutex->Open(name, existed)) return nullptr;
    if (initial_owner && !existed) mutex->Wait(posix::Deadline::Never());
    posix::ReportCreation(existed);
    return trace::Named(posix::ToHandle(mutex.release()), "mutex", name);
}

BOOL ReleaseMutex(HANDLE handle) {
    if (trace::Wraps()) return trace::ReleaseMutex(handle);
    auto* mutex = posix::FromHandleOfKind<posix::MutexObject>(handle, posix::ObjectKind::kMutex);
    if (mutex == nullptr) return FALSE;
    return mutex->Release() ? TRUE : FALSE;
}
