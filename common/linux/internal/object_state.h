// Where an object's state lives: for a named object, in its shared region (so
// every process that opens the name sees the same words); for an unnamed one,
// in this process alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "linux/internal/futex.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/mapping_guard.h"
#include "linux/internal/shared_region.h"
#include "linux/last_error.h"
#include "linux/win32_types.h"

namespace linux_layer {

// For a state whose file holds only the part of it that its values use (a
// semaphore's tokens up to its maximum): how much of it the creator's
// needs, and how much a state found in a file needs by its own fields,
// which lie within the first `smallest` bytes.
template <typename State>
struct StateInFile {
    std::size_t created = sizeof(State);
    std::size_t smallest = sizeof(State);
    std::size_t (*of)(const State&) = nullptr;
};

template <typename State>
class ObjectState {
    static_assert(std::is_trivially_destructible_v<State> && sizeof(State) <= kRegionDataSize,
                  "the state must fit a region and need no destructor");

  public:
    ObjectState() = default;
    ~ObjectState() {
        if (region_ == nullptr) return;
        region_->EndIfOverwritten();
        CloseSharedRegion(region_);
    }
    ObjectState(const ObjectState&) = delete;
    ObjectState& operator=(const ObjectState&) = delete;

    // Makes the state: `initialize(State&)` fills a fresh one. With a name the
    // state is the named object's (existing state is kept as found, and
    // `existed` says so); `releaseHolder(State&, int, const Deadline&)` gives back what a
    // holder number still holds, `validate(const State&)` tells whether an existing
    // state (which other processes wrote) is sound, and `undoInitialize(State&)`
    // undoes what `initialize` did when the open fails after it (see
    // RegionCallbacks); each may be null. `holderRecords`: whether the file
    // records each holder's process, for the view. `inFile`, for a named
    // state that its file holds only in part: a fresh one is not constructed
    // (its file's zeroes are its first values, and `initialize` sets the
    // rest), and only what is in the file may be touched. False with the
    // last error set on failure.
    template <typename Initialize>
    bool Open(LPCWSTR name, ObjectKind kind, Initialize initialize,
              bool (*releaseHolder)(State&, int, const Deadline&), bool& existed,
              bool (*validate)(const State&) = nullptr, void (*undoInitialize)(State&) = nullptr,
              bool holderRecords = true, const StateInFile<State>* inFile = nullptr) {
        existed = false;
        if (name == nullptr || *name == L'\0') {
            private_ = std::make_unique<State>();
            initialize(*private_);
            state_ = private_.get();
            return true;
        }
        RegionCallbacks callbacks;
        callbacks.dataSize = sizeof(State);
        callbacks.initialize = [&](void* data) { initialize(*new (data) State()); };
        if (inFile != nullptr) {
            callbacks.dataSize = inFile->created;
            callbacks.smallestDataSize = inFile->smallest;
            callbacks.dataSizeOf = [of = inFile->of](const void* data) {
                return of(*static_cast<const State*>(data));
            };
            callbacks.initialize = [&](void* data) {
                initialize(*std::launder(static_cast<State*>(data)));
            };
        }
        callbacks.holderRecords = holderRecords;
        if (releaseHolder != nullptr) {
            callbacks.releaseHolder = [releaseHolder](void* data, int holder,
                                                      const Deadline& deadline) {
                return releaseHolder(*static_cast<State*>(data), holder, deadline);
            };
        }
        if (validate != nullptr) {
            callbacks.validate = [validate](const void* data) {
                return validate(*static_cast<const State*>(data));
            };
        }
        if (undoInitialize != nullptr) {
            callbacks.undoInitialize = [undoInitialize](void* data) {
                undoInitialize(*static_cast<State*>(data));
            };
        }
        bool created = false;
        region_ = OpenSharedRegion(std::wstring_view(name), kind, callbacks, created);
        if (region_ == nullptr) return false;
        existed = !created;
        state_ = static_cast<State*>(region_->Data());
        return true;
    }

    // Lets go of the object as the destructor would (a named one's name goes
    // with its last holder) but keeps its memory in place until the process
    // ends: for memory the kernel may still touch. A named one's next open in
    // the process may take that memory up (CloseSharedRegionKeepingMemory).
    void KeepForProcessLifetime() {
        if (private_ != nullptr) KeepUntilExit(std::move(private_));
        if (region_ != nullptr) region_->EndIfOverwritten();
        if (region_ != nullptr) CloseSharedRegionKeepingMemory(region_);
        region_ = nullptr;
    }

    // Lets go of the object as the destructor would, but gives back only what
    // `settle` does: for a kind that gave back at the close of the process's
    // last handle, and whose number keeps what calls in progress at that
    // close obtained since (CloseSharedRegionGivingNothingBack).
    void LetGoGivingNothingBack(const std::function<bool(State& state, int holder)>& settle) {
        if (region_ == nullptr) return;
        region_->EndIfOverwritten();
        CloseSharedRegionGivingNothingBack(region_, [&settle](void* data, int holder) {
            return settle(*static_cast<State*>(data), holder);
        });
        region_ = nullptr;
    }

    State& Get() const { return *state_; }
    // Null for an unnamed object.
    SharedRegion* Region() const { return region_; }
    // A named state this fork child's parent had open: its memory is not
    // mapped here, so nothing of it may be read.
    bool InheritedThroughFork() const { return region_ != nullptr && region_->Data() == nullptr; }
    FutexScope Scope() const {
        return region_ != nullptr ? FutexScope::kShared : FutexScope::kProcess;
    }
    // For a slow path: ends the process naming a named object whose file was
    // written over (SharedRegion::EndIfOverwritten), or whose state is in a
    // form no process of the layer writes (`impossible`).
    void EndIfDamaged(bool impossible = false) const {
        if (region_ == nullptr) return;
        region_->EndIfOverwritten();
        if (impossible) EndIfGuarded(state_, "its state was overwritten while in use");
    }
    // This process's holder number in a named object, or -1.
    int Holder() const { return region_ != nullptr ? region_->Holder() : -1; }

  private:
    // Kept states stay reachable until the process ends, so that leak checkers
    // do not take them for leaks. Pushed without a lock: a child made by fork
    // never waits for a thread it does not have.
    struct Kept {
        std::unique_ptr<State> state;
        Kept* next;
    };
    static void KeepUntilExit(std::unique_ptr<State> state) {
        static std::atomic<Kept*> s_kept{nullptr};
        auto* kept = new Kept{std::move(state), s_kept.load(std::memory_order_relaxed)};
        while (!s_kept.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        }
    }

    State* state_ = nullptr;
    std::unique_ptr<State> private_;
    SharedRegion* region_ = nullptr;
};

}  // namespace linux_layer
