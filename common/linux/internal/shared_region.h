// The shared state of one named object: a small file in the user's namespace,
// mapped into every process that has the object open.
//
// Invariants (shared_region.cpp tells how they are kept):
// - Every process that has the object open holds a read lock on the file's
//   holding byte, so "is anyone left?" is answered by the kernel however the
//   holders ended (returned, Ctrl+C, SIGKILL at any instant).
// - An object found without holders is made afresh with the creator's values
//   before anyone else can see it, in a new file where the one found was ever
//   complete (a complete file is never written afresh: a process may keep it
//   mapped), and a live holder's object is never reinitialised or removed.
//   Only processes opening or last-closing the same name ever wait for each
//   other, and never for long.
// - Within a process, one mapping serves every handle to the same name, and
//   a mapping kept after a last close (CloseSharedRegionKeepingMemory) serves
//   the name's next open while the object lives.
// - At a normal process end every region still open is let go as its last
//   close would, and a child made by fork() holds nothing of its parent's.
// - A last close or a process end that finds the file written over (its
//   header, or a state the kind's validate refuses), resized, or no longer
//   the one its name leads to (removed, or moved away and another put in its
//   place), ends the process naming the object: a copy that opened the name
//   since may have taken the object for a free one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/internal/deadline.h"
#include "linux/internal/internal_only.h"
#include "linux/internal/object_kind.h"
#include "linux/internal/thread_safety.h"

namespace linux_layer {

// The largest kind-specific state a region can hold. Each file holds just its
// kind's state (and, for kinds that record their holders, that table): an
// event or a mutex takes one page.
inline constexpr std::size_t kRegionDataSize = 6144;

// The header before the state in an object's file.
inline constexpr std::size_t kRegionHeaderSize = 64;

// How many processes at once may hold an object whose kind tracks holders.
inline constexpr int kMaxHolders = 4096;

// Where the record locks of an object's file lie, past its end: the holding
// byte, then one byte per holder number. For tests that act as other processes.
inline constexpr off_t kHoldingLockOffset = off_t{1} << 21;
inline constexpr off_t kHolderLockOffset = kHoldingLockOffset + 1;

// How long a give-back waits for its kind's lock (a semaphore's release lock,
// which a stopped process may hold) at an open or a last close. A sleeper's
// recovery does not wait for it (a live release must reach the sleeper
// meanwhile), and an exit gives nothing back (its other threads may still
// release).
// What is not given back stays marked with the number, and others recover it
// once this process's number lock has gone.
inline constexpr DWORD kGiveBackBoundMilliseconds = 10;

class SharedRegion {
  public:
    // The kind-specific state, zeroed and then initialised by its creator;
    // null in a fork child for a region its parent had open (not mapped there).
    void* Data() const { return data_; }

    // This process's holder number, from 0 to kMaxHolders - 1, for kinds that
    // track holders (those with a releaseHolder); -1 for others.
    int Holder() const { return holder_; }

    // What a look at holder number `holder` (not this process's) came to.
    enum class Recovery {
        // The holder lives (or the number is this process's own): nothing to do.
        kLive,
        // The holder had gone (its process ended, called exec or closed the
        // object) and what it held is given back (through the region's
        // releaseHolder), which wakes the sleepers.
        kRecovered,
        // The holder may have gone, but nothing was given back now: another
        // thread of this process is recovering in this region, or the
        // give-back could not have its lock by `giveBack`. A later look tries
        // again.
        kDeferred,
    };
    // Looks whether holder number `holder` has gone and gives back what it
    // held. Meanwhile the number is held here, so no process can take it up.
    // Never waits, but for the give-back's lock until `giveBack`.
    Recovery RecoverIfGone(int holder, const Deadline& giveBack);

    // How many times this process has been told that a holder of the object
    // may have ended (holder_end_watch.h): a look for gone holders is due
    // whenever the figure moves, and once more after that look. Empty where
    // the system gives no watch; then only trying each number tells. The first
    // call starts the watch: an end after it moves the figure.
    std::optional<std::uint64_t> HolderEnds();

    // Ends the process naming the object (mapping_guard.h) when its header no
    // longer says what it is, or its state fails the kind's validate: the file
    // was written over while in use. For the slow paths, the end of a wait,
    // the close and the process's end.
    void EndIfOverwritten() const;

    // For a kind that gives back when the process's last handle is closed,
    // while calls in progress on the handle may keep the region open past it
    // (CloseSharedRegionGivingNothingBack): runs the kind's `giveBack` of what
    // the process holds, which waits for any lock it needs until the deadline
    // it is given, kGiveBackBoundMilliseconds away, and returns false when it
    // gave up. Nothing, and true, once the process's end has let go of the
    // region.
    bool GiveBackAtLastHandle(const std::function<bool(const Deadline& deadline)>& giveBack);

  private:
    friend class SharedRegionTable;
    SharedRegion() = default;
    std::string fileName_;
    ObjectKind kind_{};
    int fd_ = -1;
    // Which file fd_ is, to compare with what the name leads to.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The file's size, which is the mapping's, where the state starts in it
    // and how long the state is (shared_region.cpp, "The file's layout").
    std::size_t size_ = 0;
    std::size_t dataOffset_ = 0;
    std::size_t dataSize_ = 0;
    // How many holder records the file has (0 or kMaxHolders).
    std::uint32_t holderSlots_ = 0;
    void* mapping_ = nullptr;
    void* data_ = nullptr;
    int holder_ = -1;
    int references_ = 0;
    // Made by the parent of this process's fork() child: closing it only unmaps it.
    bool inherited_ = false;
    // Already given back and, by the last holder, removed at process end.
    bool letGo_ = false;
    // Closed keeping the mapping (CloseSharedRegionKeepingMemory).
    bool keepMemory_ = false;
    std::function<bool(void* data, int holder, const Deadline& deadline)> releaseHolder_;
    // The kind's check of a state that other processes write (RegionCallbacks).
    std::function<bool(const void* data)> validate_;
    std::function<std::size_t(const void* data)> dataSizeOf_;
    // Set while a thread of this process recovers in this region.
    std::atomic<bool> recovering_{false};
    // The watch on the file's closes: kNotWatched until a first HolderEnds,
    // then its descriptor, or kUnwatchable where the system gave none.
    static constexpr int kNotWatched = -2;
    static constexpr int kUnwatchable = -1;
    std::atomic<int> endWatch_{kNotWatched};
    std::atomic<std::uint64_t> ends_{0};
};

struct RegionCallbacks {
    // The size of the kind's state, at most kRegionDataSize.
    std::size_t dataSize = 0;
    // For a kind whose state's size depends on its values (a semaphore's on
    // its maximum): the size a state found in a file needs by its own fields,
    // which are within the first smallestDataSize bytes. An existing state of
    // any such size is joined; null for a kind whose state is always dataSize.
    std::function<std::size_t(const void* data)> dataSizeOf;
    std::size_t smallestDataSize = 0;
    // Fills a fresh state area with the creator's initial values.
    std::function<void(void* data)> initialize;
    // Gives back whatever holder number `holder` still holds, waiting for any
    // lock it needs until `deadline` at most; false when it gave up, leaving
    // the units marked as the holder's. Run when this process takes up a
    // number (for what a vanished holder of it left; a number whose leftovers
    // cannot be given back now is passed over), when it recovers a vanished
    // holder's number, and before this process closes the object for the last
    // time (what stays marked then is recovered by others once this process's
    // holder lock has gone; a kind that gives back at the close of its last
    // handle does so itself, GiveBackAtLastHandle). Not at exit: the
    // process's other threads still run and may give back what they hold
    // themselves; others recover what is left once the process has ended.
    // Only kinds that track holders pass one; the others take no holder
    // number.
    std::function<bool(void* data, int holder, const Deadline& deadline)> releaseHolder;
    // With releaseHolder: whether the file records the process that took up
    // each holder number, for the view (RegionSnapshot::holderProcesses).
    bool holderRecords = true;
    // Whether an existing object's state (written by other processes, so not
    // to be trusted) is sound, in particular every field that sizes a loop or
    // an index. None accepts any state.
    std::function<bool(const void* data)> validate;
    // Undoes what `initialize` did that must not outlive the mapping (such as
    // a lock taken by the calling thread), when the open fails after it ran.
    std::function<void(void* data)> undoInitialize;
};

// A copy of a named object's file as it stands, read without taking part in
// the object (for the view of object_view.h).
struct RegionSnapshot {
    ObjectKind kind{};
    // The kind's state, aligned as the state is (on a cache line): at least
    // kRegionDataSize bytes, zero past what the file holds.
    struct alignas(64) Line {
        unsigned char bytes[64];
    };
    std::vector<Line> data;
    // Empty for kinds that record no holders.
    std::vector<pid_t> holderProcesses;
};

// Whether the file open at `fd`, whose status is `info`, is one this layer can
// have left behind, which an opener that finds no holder replaces: an empty
// file, one marked as an object's of this layout or an earlier one and of
// exactly the size that layout gives its kind, or what an initialiser had
// written of one when it died. Any other file under an object's name is the
// user's own: opening the name is refused ("... is not an object of this
// system") and the file is never written.
bool LeftByTheLayer(int fd, const struct stat& info);

// Reads the object file open (read-only is enough) at `fd`; false when it is
// not a complete object file of this layout that some process holds.
bool ReadRegionSnapshot(int fd, RegionSnapshot& snapshot);

// The process behind holder number `holder` of the file at `fd` when the
// number is taken now, else 0. Only looks at the number's lock.
pid_t LiveHolderProcess(int fd, const RegionSnapshot& snapshot, int holder);

// Whether this thread is in the give-back of its own process's holder number
// (the process's last close of the object, or its end), not a gone one's:
// for a kind's give-back to leave alone what the process's own threads may
// still be writing.
bool GivingBackOwnNumber();

// Whether some process holds holder number `holder` of the file at `fd` now.
// Only looks at the number's lock.
bool HolderNumberHeld(int fd, int holder);

// Opens the object `name` of `kind`, creating it (and running `initialize`)
// when it does not exist or no holder is left. `created` tells which happened.
// Null with the last error set when the name is invalid, in use by another
// kind or not an object of this system (ERROR_INVALID_HANDLE), another process
// has been creating or removing the object for seconds (ERROR_TIMEOUT), too
// many processes hold it (ERROR_TOO_MANY_OPEN_FILES), or the namespace or file
// cannot be used.
SharedRegion* OpenSharedRegion(std::wstring_view name, ObjectKind kind,
                               const RegionCallbacks& callbacks, bool& created);

// Lets go of one reference; the last one in the process unmaps the file, and
// the last holder on the machine removes it.
void CloseSharedRegion(SharedRegion* region);
// As CloseSharedRegion, but the memory stays mapped: for a state the kernel
// may still write (a robust list points into it). It stays until the process
// ends, unless an open of the name in this process joins the same file while
// the object lives (others hold it): that open's region uses this mapping,
// so the state keeps its address.
void CloseSharedRegionKeepingMemory(SharedRegion* region);

// Run by the last reference's close, while still a holder, for a kind that
// gave back at the close of the process's last handle: gives back, as far as
// it can, what that give-back left because it was cut short, and says
// whether holder number `holder` still holds what calls in progress at that
// close obtained since.
using SettleAtLastReference = std::function<bool(void* data, int holder)>;
// As CloseSharedRegion, but the last reference gives back only what `settle`
// does: the kind gave back at the close of the process's last handle
// (GiveBackAtLastHandle), and what calls in progress then obtained since
// stays taken. While `settle` says the number holds such things, its lock
// stays (its descriptor open until the process ends or calls exec; a fork
// child closes its copy), so that others recover them once the process has
// gone, as after a kill. The name goes as with any last close.
void CloseSharedRegionGivingNothingBack(SharedRegion* region, const SettleAtLastReference& settle);

// The fork handlers' part (fork_handlers.cpp): the region table's locks, in
// their order, are held from the preparation to the handler in the parent or
// the child; the child lets go of every region it inherited.
void HoldRegionsForFork();
void ReleaseRegionsAfterFork(bool inChild);

}  // namespace linux_layer
