// The life of an object's file.
//
// An object's file carries open-file-description record locks (fcntl
// F_OFD_SETLK) on one "holding" byte, kHoldingLockOffset. Such a lock belongs to
// one open of the file, vanishes with the process however it ends, and turns
// from read to write or back in one step, never passing through "unlocked".
// Every step below tries its lock without waiting.
//
// States of the holding byte:
//   unlocked   nobody holds the object; whatever the file contains is left over
//              and will be replaced.
//   read       the holders (one or more). The file is complete (its header is
//              written last, under the write lock) and must be kept as it is.
//   write      exactly one process and no other lock: an initialiser, between
//              finding no holder and completing the file or removing a
//              complete one; or the last closer, between finding itself alone
//              and removing the name. Either works for microseconds.
//
// Opening:
//   O1 Open the name's file, creating it when missing.
//   O2 Try write. Got it: nobody holds the object. After O5, unless the file
//      is one the layer can have left behind (LeftByTheLayer: empty, marked as
//      the layer's at the exact size of its layout and kind, or what an
//      initialiser that died had written so far), refuse it untouched: it is
//      the user's own. A marked file (its holders went without removing the
//      name) is never written afresh, since a process may keep it mapped
//      (C'): remove the name and start again at O1, which makes a new file.
//      Else truncate it, write the header but its mark, size the file,
//      initialise the kind's state, write the mark last, and turn the lock
//      to read: a holder of a fresh object.
//   O3 Else try read. Got it: after O5, a complete header of this kind whose
//      state passes the kind's validate makes a holder of the existing object.
//      A file that is not complete while we hold read has no holder (holders
//      only hold complete files): an initialiser died part way, or it is
//      garbage. Try to turn read into write: got it, we are alone and
//      initialise it as in O2; else let go and start again (O4).
//   O4 Else someone holds write: let go, sleep a little (from 50 us, doubling
//      to 20 ms) and start again at O1. After kBusyLimit give up with
//      ERROR_TIMEOUT: a write holder that has not finished in seconds is most
//      likely stopped (SIGSTOP, Ctrl+Z, a debugger).
//   O5 After taking any lock: the descriptor's file must still be linked
//      (st_nlink != 0; the layer never moves a file, so a linked one is the
//      name's). If not, a last closer removed it after O1: close, start again.
//      Then, before anything of it is read or written, refuse it unless it is
//      the user's private regular file with no other name (an attempt that
//      finds the lock taken checks it too, so such a file is refused at once).
// Last close in a process (C): while still a holder, end the process naming
// the object if its header was written over, its state is in a form the kind
// never writes, its size changed or the name no longer leads to its file (the
// user's doing: no process of the layer changes the header, the size or the
// name while another holds read); give back what the holder number holds,
// drop the read lock (from here on this process neither reads nor writes the
// state) and try write. Got it: nobody holds the object any more, so remove
// the name if it still leads to this file. Then close, which drops every lock.
// (Turning read into write in one step instead would let two last holders
// closing at once both fail and leave the file behind.)
// C' A last close that keeps the memory (a mutex that another thread of the
// process owns: its robust list points into the mapping) does C but leaves
// the file mapped, and records the mapping by the file's identity (device and
// inode) after its last look at the state, before it drops read. An open of
// the name in this process that joins that same file (O3) takes the kept
// mapping up instead of its own, so the state keeps its address. The kept
// mapping is of that very file (it keeps the file from being freed, so no
// other file takes its identity), and no process writes a complete file
// afresh: the state joined is the state kept. A name that was removed or
// replaced leads to another file, which is mapped anew. A fork child forgets
// the kept mappings (none is mapped there); an exec or a death takes them
// with the process; a signal handler opens and closes nothing (handles.h).
//
// Why no live holder's object is ever reinitialised or removed: both need the
// write lock, which conflicts with every holder's read lock; a holder takes its
// read lock before it trusts the file and keeps it until it has let go; O2's
// conversion from write to read is atomic, so no lock-free instant lets a
// second initialiser in while the creator already counts as a holder; and O5
// makes sure the lock is on the file others find under the name, not on a
// removed one.
//
// Interleavings:
// - open/open without holders: the kernel gives write to one (O2); the other
//   fails O2 and O3 and waits (O4) until the first has turned it to read, then
//   finds the file complete (O3).
// - open/open with holders: both take read; nothing is written.
// - open/last close: the opener's read, taken before C's write, makes C's
//   attempt fail and the object stays. Taken after, the opener waits (O4)
//   while C holds write, then locks the removed file, which O5 rejects; it
//   starts again and creates a fresh file under the name. An opener that gets
//   write between C's drop and C's attempt removes the file, which nobody
//   holds (C no longer counts), and makes a new one; C's attempt fails or
//   finds its file no longer the name's.
// - last close/last close: both drop read; the first to try write removes the
//   name, the other fails or, later, finds its file no longer the name's. A
//   name is removed only under write on the file it leads to, so never twice
//   and never a newer file.
// - kept/open, threads of one process: the record is made before C' drops
//   read, so an opener that joins the file finds it, whether it took read
//   before that drop or after it, while others held the file; one that finds
//   no holder removes the file (O2), or finds it removed by C' (O5), and makes
//   a new one. C' no longer touches the mapping once recorded, since the
//   opener's region may close and unmap it meanwhile.
// - crash at any step: dying drops every lock at once. An initialiser that dies
//   leaves an incomplete file without holders (O2 or O3 replace it). A closer
//   that dies before removing the name leaves a complete file without holders:
//   the next opener removes it and makes a new one (O2) or, if it took read in
//   the instant before the crash, joins it, which is what opening just before
//   the closer's close would give. A holder that dies is one holder fewer; the
//   others recover what its number held. An opener that dies holds nothing yet.
// models/region_lifecycle.pml checks these interleavings with SPIN.
//
// The header's atomics are relaxed: holderHint is only where a search starts,
// which any value serves, and the holder records only tell the object view
// (object_view.h) who a holder is, which it checks against the number's lock;
// the rest of the header is written before the file lock that publishes it.
//
// Within a process, one thread opens a name at a time (the others wait for its
// region) and each name has one region, and each file at most one mapping
// kept by C'; different names never wait for each other. Holder numbers are
// one-byte write locks of their own, taken only by kinds that give back per
// holder. Whoever can take a number's lock knows its holder has gone: the
// descriptor is close-on-exec, so an exec lets go of it as a death does.

#include "linux/internal/shared_region.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "linux/internal/error_detail.h"
#include "linux/internal/holder_end_watch.h"
#include "linux/internal/mapping_guard.h"
#include "linux/internal/name_encoding.h"
#include "linux/internal/object_namespace.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/private_file.h"
#include "linux/internal/thread_safety.h"
#include "linux/last_error.h"

namespace linux_layer {

class SharedRegionTable;

namespace {

constexpr std::uint32_t kMagic = 0x4E4F424A;  // "NOBJ"
// 4: each file sized to its kind, the holder table only where holders are taken.
// 5: a mutex keeps no owner ids beside its lock.
// 6: events take holder numbers and keep a table of sleeper places.
// 7: a semaphore's token words count their frees and keep the reserved mark
// beside the code.
// 8: a mutex and a semaphore keep the words of their hand-off.
// 9: the holder records follow the state, which a semaphore sizes to its
// maximum, and only their first page is reserved at the create.
// 10: every kind records its sleepers, and mutexes take holder numbers.
constexpr std::uint32_t kLayoutVersion = 10;

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    ObjectKind kind;
    // Where the search for a free holder number starts: one past the number
    // taken last, so a newcomer usually finds one at the first try.
    std::atomic<std::uint32_t> holderHint;
    // What follows the header: the kind's state of dataSize bytes, then
    // holderSlots records of who took up each holder number (0 or kMaxHolders).
    std::uint32_t holderSlots;
    std::uint32_t dataSize;
};

bool IsNamedKind(ObjectKind kind) {
    return kind == ObjectKind::kEvent || kind == ObjectKind::kMutex ||
           kind == ObjectKind::kSemaphore;
}

constexpr std::size_t RoundUp(std::size_t size, std::size_t unit) {
    return (size + unit - 1) / unit * unit;
}
constexpr std::size_t kHeaderSize = RoundUp(sizeof(Header), 64);
static_assert(kHeaderSize == kRegionHeaderSize);

// The file's layout:
//   the header (kHeaderSize bytes), then the state (dataSize bytes), and, for
//   kinds that record their holders, from the next cache line on one record
//   (a pid) per holder number, 16 KiB in all.
// The file has that whole size from its create on, so every process maps all
// of it and no mapping ever ends short of a record. But the file system gives
// the file only the pages it reserves: the create reserves those up to the
// end of the page where the records begin (with a small state, the records
// of some 860 numbers), and those past it are holes. A hole takes no room in
// /dev/shm, and reads, through pread, as zeroes; written through the mapping,
// a hole would take its page only then, and on a full file system end the
// writer with SIGBUS. So nothing of the layer ever touches a record past the
// reserved pages through the mapping: the one who takes up such a number
// writes its record with pwrite, which takes the page or fails with ENOSPC
// (the open then fails with that reason, and lets the number go), and only
// the view reads the records, with pread. The numbers within the reserved
// pages are searched first (TakeHolderNumber), so that the pages beyond are
// taken only while more processes than those numbers hold the object at
// once; once taken, a page stays for the file's life.
//
// Through what can happen to a process, beside the file's life (above):
// - it ends at any step (returns, exit, killed, exec): a page is taken whole
//   or not at all (the write copies into one page, or fails); either way the
//   number's lock goes with the process (an exec closes the descriptor), and
//   a taken page's zeroes and pid are only the view's, which trusts a record
//   only while its number's lock is held. Pages are never given back, so no
//   one dies halfway through giving one back.
// - stopped for ever while it takes a page: it holds its number, as any
//   holder does, and no lock of anyone else's (the file system serialises
//   the page's allocation inside the call).
// - two openers take pages at once: each writes only its own number's four
//   bytes, and the file system takes a page once however many write to it.
// - a reader (another holder, the view) meanwhile: the file's size never
//   changes, so every mapping covers every record, and the view's pread of a
//   hole finds zeroes, not an error; it never reads past the file's size.
// - fork at any moment: the child has no mapping of the parent's, nor its
//   number, and opens the name as a newcomer; an open the parent's other
//   thread was making is not in the child.
// - a signal handler: an open is no call for a handler (it takes the
//   process's region table lock).
// - ids that come round: a record is a pid the view shows, never what tells
//   whether a number is held (its lock does); a newcomer overwrites the
//   record of the number it takes up.
// - a handle reused, a sleeper's death, no processor to spin on: nothing of
//   the records waits, sleeps or spins.
// - a file cut short or written over by hand: the opener and the view find
//   it no object of the layer's (its size is not its layout's, or its header
//   or its state no sound one), and a holder's slow paths and last close end
//   the process naming the object (EndIfResized, EndIfOverwritten). A page
//   emptied by hand loses only records, which the view shows as no process.
constexpr std::size_t kPage = 4096;

constexpr std::size_t RecordsOffset(std::size_t dataSize) {
    return kHeaderSize + RoundUp(dataSize, 64);
}

constexpr std::size_t FileSize(std::uint32_t holderSlots, std::size_t dataSize) {
    return holderSlots == 0 ? kHeaderSize + dataSize
                            : RecordsOffset(dataSize) + holderSlots * sizeof(pid_t);
}

// Where the part of the file that the create reserves ends.
constexpr std::size_t ReservedEnd(std::uint32_t holderSlots, std::size_t dataSize) {
    const std::size_t size = FileSize(holderSlots, dataSize);
    if (holderSlots == 0) return size;
    return std::min(size, RoundUp(RecordsOffset(dataSize), kPage));
}

// How many holder numbers, from 0, have their records in the reserved pages;
// kMaxHolders for a kind that keeps no records.
std::uint32_t NumbersInReservedPages(std::uint32_t holderSlots, std::size_t dataSize) {
    if (holderSlots == 0) return kMaxHolders;
    return static_cast<std::uint32_t>(
        (ReservedEnd(holderSlots, dataSize) - RecordsOffset(dataSize)) / sizeof(pid_t));
}

// A header's fields as a file holds them.
struct HeaderValues {
    std::uint32_t magic;
    std::uint32_t version;
    ObjectKind kind;
    std::uint32_t holderSlots;
    std::uint32_t dataSize;
};

// The header of the file at `fd`, read without mapping it and unchecked; none
// when the file is too short to hold one.
std::optional<HeaderValues> ReadHeaderValues(int fd) {
    alignas(Header) unsigned char bytes[sizeof(Header)];
    if (pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return std::nullopt;
    }
    const auto* header = std::launder(reinterpret_cast<const Header*>(bytes));
    return HeaderValues{header->magic, header->version, header->kind, header->holderSlots,
                        header->dataSize};
}

bool SoundSizes(std::uint32_t holderSlots, std::uint32_t dataSize) {
    return (holderSlots == 0 || holderSlots == kMaxHolders) && dataSize != 0 &&
           dataSize <= kRegionDataSize;
}

// Whether a header (its mark aside) is one of this layout, with sizes it can hold.
bool IsOfThisLayout(const HeaderValues& header) {
    return header.version == kLayoutVersion && IsNamedKind(header.kind) &&
           SoundSizes(header.holderSlots, header.dataSize);
}

// The header of the file at `fd` when the file is a complete object file of
// this layout.
std::optional<HeaderValues> ReadHeader(int fd) {
    const std::optional<HeaderValues> header = ReadHeaderValues(fd);
    if (!header || header->magic != kMagic || !IsOfThisLayout(*header)) return std::nullopt;
    return header;
}

// Whether the file at `fd` carries the mark: it was complete once, whatever
// its layout.
bool IsMarked(int fd) {
    const std::optional<HeaderValues> header = ReadHeaderValues(fd);
    return header && header->magic == kMagic;
}

// The size of a complete file of `header`'s layout and kind; none for a
// layout or kind the layer never wrote. The earlier layouts' files are known,
// so that those left without holders are replaced like this layout's.
std::optional<std::size_t> CompleteSize(const HeaderValues& header) {
    if (!IsNamedKind(header.kind)) return std::nullopt;
    // Layout 3 gave every kind one size: the header, 4096 holder records and
    // the largest state, in whole pages.
    if (header.version == 3) return 24576;
    if (header.version < 4 || header.version > kLayoutVersion ||
        !SoundSizes(header.holderSlots, header.dataSize)) {
        return std::nullopt;
    }
    if (header.version == kLayoutVersion) return FileSize(header.holderSlots, header.dataSize);
    // Layouts 4 to 8 sized each file to its kind with the records before the state.
    return kHeaderSize + RoundUp(header.holderSlots * sizeof(pid_t), 64) + header.dataSize;
}

}  // namespace

bool LeftByTheLayer(int fd, const struct stat& info) {
    if (info.st_size == 0) return true;
    const std::optional<HeaderValues> header = ReadHeaderValues(fd);
    if (!header) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    // Marked: complete, so exactly the size its layout and kind give it. The
    // mark alone is four bytes any file of the user's may begin with.
    if (header->magic == kMagic) {
        const std::optional<std::size_t> complete = CompleteSize(*header);
        return complete && size == *complete;
    }
    // An initialiser writes the header but its mark before it sizes the file
    // (WriteUnmarkedHeader), which then has one of these sizes.
    if (header->magic != 0 || !IsOfThisLayout(*header)) return false;
    return size == sizeof(Header) || size == ReservedEnd(header->holderSlots, header->dataSize) ||
           size == FileSize(header->holderSlots, header->dataSize);
}

namespace {

// How long an opener waits for another process to finish creating or removing
// the object before it concludes that the process is stopped.
constexpr std::chrono::seconds kBusyLimit{3};
constexpr std::chrono::microseconds kFirstPause{50};
constexpr std::chrono::microseconds kLongestPause{20000};

// What an error line says holds a name; a file never holds a thread.
std::string InUseBy(ObjectKind kind) {
    if (!IsNamedKind(kind)) return "the name is in use by an object of unknown kind";
    return std::string("the name is in use by ") + (kind == ObjectKind::kEvent ? "an " : "a ") +
           KindName(kind);
}

bool Fail(int error, const char* action, const std::string& object) {
    SetLastErrorFromErrno(error, action, object);
    return false;
}

void NotAnObject(const std::string& path) {
    SetLastErrorDetail(ERROR_INVALID_HANDLE, path + " is not an object of this system");
}

// Takes (or with F_UNLCK drops) an open-file-description lock on one byte
// without waiting. False with errno set on failure; Conflicted() then tells
// whether another open of the file holds a conflicting lock.
bool LockByte(int fd, off_t offset, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    int result;
    do {
        result = fcntl(fd, F_OFD_SETLK, &lock);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

bool Conflicted() { return errno == EAGAIN || errno == EACCES; }

// Pauses between attempts, ever longer, until kBusyLimit has passed.
class Backoff {
  public:
    // False, without pausing, once the time is up.
    bool Pause() {
        if (std::chrono::steady_clock::now() - start_ >= kBusyLimit) return false;
        std::this_thread::sleep_for(pause_);
        pause_ = std::min(pause_ * 2, kLongestPause);
        return true;
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::microseconds pause_ = kFirstPause;
};

// Every object file descriptor the process has open, so that a fork() child
// can close its copies of all of them, also of those that another thread is
// opening or closing at the time: both happen under the mutex.
class RegionDescriptors {
  public:
    int Open(int directory, const std::string& name, const std::string& path) EXCLUDES(mutex_) {
        MutexLock guard(mutex_);
        const int fd = OpenFileToCheck(directory, name, path);
        if (fd != -1) open_.insert(fd);
        return fd;
    }

    void Close(int fd) EXCLUDES(mutex_) {
        MutexLock guard(mutex_);
        open_.erase(fd);
        close(fd);
    }

    // Stores in `slot`, unless another thread did, a watch on the closes of
    // the file open at `fd` (holder_end_watch.h), kept here as the files are,
    // or `unwatchable` where the system gives none; returns what `slot` holds.
    // Under the lock, which the fork preparation takes, so that a fork child
    // inherits no watch but those here, which it closes.
    int StartWatch(std::atomic<int>& slot, int fd, int unwatchable) EXCLUDES(mutex_) {
        MutexLock guard(mutex_);
        int watch = slot.load(std::memory_order_relaxed);
        if (watch >= 0 || watch == unwatchable) return watch;
        watch = WatchCloses(fd);
        if (watch == -1) {
            watch = unwatchable;
        } else {
            open_.insert(watch);
        }
        slot.store(watch, std::memory_order_release);
        return watch;
    }

    void HoldForFork() ACQUIRE(mutex_) { mutex_.lock(); }

    void ReleaseAfterFork(bool inChild) RELEASE(mutex_) {
        if (inChild) {
            // The parent's locks stay the parent's: they belong to its open
            // file descriptions, which neither these copies (closed here) nor
            // any mapping (none is inherited) keep open past its end.
            for (const int fd : open_) close(fd);
            open_.clear();
        }
        mutex_.unlock();
    }

  private:
    // For the table's fork handlers, which name the mutex they hold.
    friend class linux_layer::SharedRegionTable;
    Mutex mutex_;
    std::set<int> open_ GUARDED_BY(mutex_);
};

// The least and the most state a kind's existing object may have.
std::pair<std::size_t, std::size_t> DataSizes(const RegionCallbacks& callbacks) {
    if (!callbacks.dataSizeOf) return {callbacks.dataSize, callbacks.dataSize};
    return {callbacks.smallestDataSize, kRegionDataSize};
}

// Whether a file of `info`'s size can be a complete one of the kind's, to be
// mapped whole and its header looked at; a state of any size a kind allows
// makes a file of a size between those of the least and the most.
bool HasJoinableSize(std::uint32_t holderSlots, const RegionCallbacks& callbacks,
                     const struct stat& info) {
    const auto [smallest, largest] = DataSizes(callbacks);
    const auto size = static_cast<std::size_t>(info.st_size);
    return info.st_size > 0 && size >= FileSize(holderSlots, smallest) &&
           size <= FileSize(holderSlots, largest);
}

// What one attempt to hold the name's current file came to.
enum class Attempt { kHeld, kBusy, kRemoved, kFailed };

Attempt Failed(int error, const char* action, const std::string& path) {
    Fail(error, action, path);
    return Attempt::kFailed;
}

}  // namespace

class SharedRegionTable {
  public:
    // Never destroyed: global destructors close objects after every static
    // of the layer would otherwise be gone.
    static SharedRegionTable& Instance() {
        static SharedRegionTable& s_table = *new SharedRegionTable();
        return s_table;
    }

    SharedRegion* Open(std::wstring_view name, ObjectKind kind, const RegionCallbacks& callbacks,
                       bool& created);
    // `settle`: null for a last reference that gives back; else it gives
    // back only what `settle` does (CloseSharedRegionGivingNothingBack).
    void Close(SharedRegion* region, bool keepMemory, const SettleAtLastReference* settle);
    bool GiveBackAtLastHandle(SharedRegion& region,
                              const std::function<bool(const Deadline& deadline)>& giveBack);
    void LetGoAtExit();
    // Starts `region`'s watch on holder ends, once; returns its descriptor or
    // SharedRegion::kUnwatchable.
    int StartEndWatch(SharedRegion& region);
    // The fork handlers' part, which holds the table's locks from one to the other.
    void HoldForFork() ACQUIRE(mutex_, descriptors_.mutex_);
    void ReleaseAfterFork(bool inChild) RELEASE(mutex_, descriptors_.mutex_);

  private:
    SharedRegion* Attach(const std::string& fileName, ObjectKind kind,
                         const RegionCallbacks& callbacks, bool& created);
    Attempt Hold(SharedRegion& region, int directory, const std::string& path,
                 const RegionCallbacks& callbacks, bool& created, bool& foreign);
    static Attempt Initialise(SharedRegion& region, int directory, const std::string& path,
                              const RegionCallbacks& callbacks, bool& created);
    static int WriteUnmarkedHeader(const SharedRegion& region);
    static Attempt Join(SharedRegion& region, const std::string& path,
                        const RegionCallbacks& callbacks, bool& created);
    static bool TakeHolderNumber(SharedRegion& region);
    static bool RecordHolder(SharedRegion& region, std::uint32_t number, std::uint32_t reserved);
    static bool IsNamed(int directory, const SharedRegion& region, struct stat& named);
    static std::optional<Attempt> CheckFile(SharedRegion& region, const std::string& path,
                                            struct stat& info);
    void Keep(const SharedRegion& region) EXCLUDES(mutex_);
    void TakeUpKeptMapping(SharedRegion& region) EXCLUDES(mutex_);
    // Gives back what the holder number holds (unless `giveBack` is null) and
    // drops the process's hold on the file, removing the name if it was the
    // last; true when it was (it then holds the file's write lock).
    static bool LetGo(SharedRegion& region, const Deadline* giveBack);
    static std::optional<struct stat> EndIfRemoved(const SharedRegion& region);
    static void EndIfResized(const SharedRegion& region, const std::optional<struct stat>& named);
    static bool Map(SharedRegion& region, const std::string& path);
    static void Unmap(SharedRegion& region);

    Mutex mutex_;
    // A null region marks a name that a thread of this process is opening.
    std::map<std::string, SharedRegion*> regions_ GUARDED_BY(mutex_);
    // Told when such a name's opening has ended, with or without a region.
    ConditionVariable attached_;
    // The mappings last closes kept (C'), by the device and inode of the file
    // each maps; mapped until the process ends or an open takes one up.
    struct KeptMapping {
        void* mapping;
        std::size_t size;
    };
    std::map<std::pair<dev_t, ino_t>, KeptMapping> kept_ GUARDED_BY(mutex_);
    RegionDescriptors descriptors_;
};

namespace {

// Set at the first open: from then on, the process's end concerns the layer.
std::atomic<bool> g_anyOpened{false};

// Set while this thread gives back its own process's holder number.
thread_local bool t_givingBackOwnNumber = false;

// Run by exit() after every handler registered with atexit and every global
// destructor of the program (the C library finishes its own list before it
// runs the programs' finalisers), so handles that destructors close are closed
// by them first. An atexit handler registered at the first open would run
// before the destructors of globals made earlier. Registered at the first open
// for quick_exit() too, which runs no destructor: a program ends that way
// while its threads still use its globals.
[[gnu::destructor(after_exit::kLayerLetGo)]] void LetGoAtProcessEnd() {
    if (g_anyOpened.load(std::memory_order_acquire)) SharedRegionTable::Instance().LetGoAtExit();
}

// Made before main, so that no thread is ever inside its first making when
// another forks (see pre_main.h).
[[gnu::constructor(pre_main::kLayerStart)]] void MakeTheTable() { SharedRegionTable::Instance(); }

}  // namespace

SharedRegion* SharedRegionTable::Open(std::wstring_view name, ObjectKind kind,
                                      const RegionCallbacks& callbacks, bool& created) {
    const std::optional<std::string> fileName = EncodeObjectName(name);
    if (!fileName) return nullptr;
    if (!g_anyOpened.exchange(true, std::memory_order_acq_rel))
        std::at_quick_exit(LetGoAtProcessEnd);
    {
        MutexLock guard(mutex_);
        auto found = regions_.find(*fileName);
        // Another thread is opening the name: its region serves this thread
        // too, and if it fails, this thread tries in its turn.
        while (found != regions_.end() && found->second == nullptr) {
            attached_.Wait(mutex_);
            found = regions_.find(*fileName);
        }
        if (found != regions_.end()) {
            SharedRegion* region = found->second;
            if (region->kind_ != kind) {
                SetLastErrorDetail(ERROR_INVALID_HANDLE, InUseBy(region->kind_));
                return nullptr;
            }
            ++region->references_;
            created = false;
            return region;
        }
        regions_.emplace(*fileName, nullptr);
    }
    SharedRegion* region = Attach(*fileName, kind, callbacks, created);
    if (region == nullptr) NameTheWayOutOfAFullDefault();
    MutexLock guard(mutex_);
    if (region == nullptr) {
        regions_.erase(*fileName);
    } else {
        regions_[*fileName] = region;
    }
    attached_.NotifyAll();
    return region;
}

SharedRegion* SharedRegionTable::Attach(const std::string& fileName, ObjectKind kind,
                                        const RegionCallbacks& callbacks, bool& created) {
    const int directory = NamespaceDirectory();
    if (directory == -1) return nullptr;
    auto region = std::unique_ptr<SharedRegion>(new SharedRegion());
    region->fileName_ = fileName;
    region->kind_ = kind;
    region->releaseHolder_ = callbacks.releaseHolder;
    region->validate_ = callbacks.validate;
    region->dataSizeOf_ = callbacks.dataSizeOf;
    region->dataOffset_ = kHeaderSize;
    region->holderSlots_ = callbacks.releaseHolder && callbacks.holderRecords ? kMaxHolders : 0;
    const std::string path = NamespacePath() + "/" + fileName;
    Backoff backoff;
    // Set when the file was found incomplete while others held it.
    bool foreign = false;
    for (;;) {
        region->fd_ = descriptors_.Open(directory, fileName, path);
        if (region->fd_ == -1) return nullptr;
        const Attempt attempt = Hold(*region, directory, path, callbacks, created, foreign);
        if (attempt == Attempt::kHeld) break;
        Unmap(*region);
        descriptors_.Close(region->fd_);
        if (attempt == Attempt::kFailed) return nullptr;
        if (!backoff.Pause()) {
            if (foreign) {
                NotAnObject(path);
            } else {
                SetLastErrorDetail(
                    ERROR_TIMEOUT,
                    "another process has been creating or removing " + path + " for " +
                        std::to_string(kBusyLimit.count()) +
                        " seconds; it may be stopped (by a signal, Ctrl+Z or a debugger)");
            }
            return nullptr;
        }
    }
    if (region->releaseHolder_ && !TakeHolderNumber(*region)) {
        if (created && callbacks.undoInitialize) callbacks.undoInitialize(region->data_);
        Unmap(*region);
        descriptors_.Close(region->fd_);
        return nullptr;
    }
    if (!created) TakeUpKeptMapping(*region);
    region->references_ = 1;
    return region.release();
}

// C': from here on an open of the file in this process uses `region`'s
// mapping; this thread touches it no more, since that open's region may
// unmap it when it closes.
void SharedRegionTable::Keep(const SharedRegion& region) {
    MutexLock guard(mutex_);
    kept_.emplace(std::pair(region.device_, region.inode_),
                  KeptMapping{region.mapping_, region.size_});
}

// C': `region` has just joined its file. When this process kept a mapping
// of that file, the state is used there again, where the robust list of a
// thread that owns a mutex in it points; the mapping made for the join goes.
void SharedRegionTable::TakeUpKeptMapping(SharedRegion& region) {
    KeptMapping kept{};
    {
        MutexLock guard(mutex_);
        const auto found = kept_.find(std::pair(region.device_, region.inode_));
        if (found == kept_.end() || found->second.size != region.size_) return;
        kept = found->second;
        kept_.erase(found);
    }
    Unmap(region);
    region.mapping_ = kept.mapping;
    region.data_ = static_cast<char*>(kept.mapping) + region.dataOffset_;
}

// Whether `region`'s file is still the one its name leads to in `directory`;
// `named` is then that file's status (a file the name leads to is linked, so
// its own fstat is not needed).
bool SharedRegionTable::IsNamed(int directory, const SharedRegion& region, struct stat& named) {
    return fstatat(directory, region.fileName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == region.device_ && named.st_ino == region.inode_;
}

// The check after taking a lock (O5): nothing when `region`'s file is still
// linked and the user's own, with its status in `info` and its identity kept
// in `region`, else what the attempt came to. One fstat: a name looked up
// again (fstatat) cost every open a second call.
std::optional<Attempt> SharedRegionTable::CheckFile(SharedRegion& region, const std::string& path,
                                                    struct stat& info) {
    if (fstat(region.fd_, &info) == -1) return Failed(errno, "cannot examine", path);
    if (info.st_nlink == 0) return Attempt::kRemoved;
    if (!IsPrivateToUser(info, FileType::kRegular, path)) return Attempt::kFailed;
    region.device_ = info.st_dev;
    region.inode_ = info.st_ino;
    return std::nullopt;
}

Attempt SharedRegionTable::Hold(SharedRegion& region, int directory, const std::string& path,
                                const RegionCallbacks& callbacks, bool& created, bool& foreign) {
    const int fd = region.fd_;
    if (LockByte(fd, kHoldingLockOffset, F_WRLCK)) {
        return Initialise(region, directory, path, callbacks, created);
    }
    if (!Conflicted()) return Failed(errno, "cannot lock", path);
    struct stat info {};
    if (!LockByte(fd, kHoldingLockOffset, F_RDLCK)) {
        if (!Conflicted()) return Failed(errno, "cannot lock", path);
        const auto stale = CheckFile(region, path, info);
        return stale && *stale == Attempt::kFailed ? Attempt::kFailed : Attempt::kBusy;
    }
    if (const auto stale = CheckFile(region, path, info)) return *stale;
    if (HasJoinableSize(region.holderSlots_, callbacks, info)) {
        region.size_ = static_cast<std::size_t>(info.st_size);
        if (!Map(region, path)) return Attempt::kFailed;
        const auto* header = static_cast<const Header*>(region.mapping_);
        if (header->magic == kMagic && header->version == kLayoutVersion) {
            return Join(region, path, callbacks, created);
        }
        Unmap(region);
    } else if (const auto found = ReadHeader(fd); found && found->kind != region.kind_) {
        // Another kind's file is sized for its own state.
        SetLastErrorDetail(ERROR_INVALID_HANDLE, InUseBy(found->kind));
        return Attempt::kFailed;
    }
    // Holders hold only complete files, so nobody holds this one: alone with
    // it, replace it; else others found the same, and one of them will be
    // alone with it once the rest have let go.
    if (LockByte(fd, kHoldingLockOffset, F_WRLCK)) {
        return Initialise(region, directory, path, callbacks, created);
    }
    if (!Conflicted()) return Failed(errno, "cannot lock", path);
    foreign = true;
    return Attempt::kBusy;
}

// Writes the header of `region`'s emptied file but its mark, then gives the
// file its size; 0, or the errno value of what failed. Header first: a file
// that an initialiser dying from here on leaves is still known for the
// layer's (LeftByTheLayer). A file of one page at most is written whole in
// one call, which a death cannot cut in two (the write copies its only page
// or nothing) and which takes the page from the file system as it writes:
// without the fallocate, one call fewer per create. A larger one is written
// its header, then reserved by fallocate. Either way a full file system is an
// error here, not a SIGBUS later.
int SharedRegionTable::WriteUnmarkedHeader(const SharedRegion& region) {
    // The smallest page size of Linux: no write of this size spans two pages.
    constexpr std::size_t kWholeWrite = 4096;
    alignas(Header) unsigned char bytes[kWholeWrite] = {};
    auto* header = new (bytes) Header{};
    header->kind = region.kind_;
    header->version = kLayoutVersion;
    // The holder records, where the kind keeps them, follow the state.
    header->holderSlots = region.holderSlots_;
    header->dataSize = static_cast<std::uint32_t>(region.dataSize_);
    const std::size_t reserved = ReservedEnd(region.holderSlots_, region.dataSize_);
    const bool whole = reserved <= kWholeWrite;
    const std::size_t length = whole ? reserved : sizeof(Header);
    const ssize_t written = pwrite(region.fd_, bytes, length, 0);
    if (written == -1) return errno;
    // Written in part only where the file may grow no further.
    if (written != static_cast<ssize_t>(length)) return EFBIG;
    if (!whole) {
        if (const int error = posix_fallocate(region.fd_, 0, static_cast<off_t>(reserved))) {
            return error;
        }
    }
    // The holder records past the reserved pages stay holes (see the layout).
    if (region.size_ > reserved && ftruncate(region.fd_, static_cast<off_t>(region.size_)) == -1) {
        return errno;
    }
    return 0;
}

Attempt SharedRegionTable::Initialise(SharedRegion& region, int directory, const std::string& path,
                                      const RegionCallbacks& callbacks, bool& created) {
    const int fd = region.fd_;
    region.dataSize_ = callbacks.dataSize;
    region.size_ = FileSize(region.holderSlots_, region.dataSize_);
    struct stat info {};
    if (const auto stale = CheckFile(region, path, info)) return *stale;
    if (!LeftByTheLayer(fd, info)) {
        NotAnObject(path);
        return Attempt::kFailed;
    }
    if (IsMarked(fd)) {
        // Alone with it, still the name's (checked above): a new file takes its place.
        if (unlinkat(directory, region.fileName_.c_str(), 0) == -1) {
            return Failed(errno, "cannot remove", path);
        }
        return Attempt::kRemoved;
    }
    // Whatever an initialiser that died wrote is discarded.
    if (info.st_size != 0 && ftruncate(fd, 0) == -1) return Failed(errno, "cannot reset", path);
    if (const int error = WriteUnmarkedHeader(region); error != 0) {
        // Alone with the file, still the name's (checked above): a file too
        // short to use is no use to anyone.
        unlinkat(directory, region.fileName_.c_str(), 0);
        return Failed(error, "cannot size", path);
    }
    if (!Map(region, path)) return Attempt::kFailed;
    callbacks.initialize(region.data_);
    // Last: a file with the mark is complete. Taking the lock is a full
    // barrier, so whoever reads the header under a lock sees it all.
    static_cast<Header*>(region.mapping_)->magic = kMagic;
    if (!LockByte(fd, kHoldingLockOffset, F_RDLCK)) {
        const int error = errno;
        if (callbacks.undoInitialize) callbacks.undoInitialize(region.data_);
        return Failed(error, "cannot lock", path);
    }
    created = true;
    return Attempt::kHeld;
}

Attempt SharedRegionTable::Join(SharedRegion& region, const std::string& path,
                                const RegionCallbacks& callbacks, bool& created) {
    const auto* header = static_cast<const Header*>(region.mapping_);
    if (header->kind != region.kind_) {
        SetLastErrorDetail(ERROR_INVALID_HANDLE, InUseBy(header->kind));
        return Attempt::kFailed;
    }
    // Others may write the header at any time: each field is read once.
    const std::uint32_t holderSlots = header->holderSlots;
    const std::uint32_t dataSize = header->dataSize;
    const auto [smallest, largest] = DataSizes(callbacks);
    const bool sameLayout = holderSlots == region.holderSlots_ && dataSize >= smallest &&
                            dataSize <= largest && FileSize(holderSlots, dataSize) == region.size_;
    region.dataSize_ = dataSize;
    if (!sameLayout || (callbacks.dataSizeOf && callbacks.dataSizeOf(region.data_) != dataSize) ||
        (callbacks.validate && !callbacks.validate(region.data_))) {
        NotAnObject(path);
        return Attempt::kFailed;
    }
    created = false;
    return Attempt::kHeld;
}

bool SharedRegionTable::TakeHolderNumber(SharedRegion& region) {
    auto* header = static_cast<Header*>(region.mapping_);
    // The numbers whose records lie in the reserved pages come first, from
    // the hint on, then the others from the lowest up: a page past the
    // reserved ones is taken only while that many processes hold the object.
    const std::uint32_t reserved = NumbersInReservedPages(region.holderSlots_, region.dataSize_);
    // The hint is shared, so it is taken as a mere place to start.
    const std::uint32_t start =
        reserved == 0 ? 0 : header->holderHint.load(std::memory_order_relaxed) % reserved;
    // One bound for the whole open, however many numbers it passes over.
    const Deadline giveBack = Deadline::After(kGiveBackBoundMilliseconds);
    for (std::uint32_t step = 0; step < static_cast<std::uint32_t>(kMaxHolders); ++step) {
        const std::uint32_t number = step < reserved ? (start + step) % reserved : step;
        const int holder = static_cast<int>(number);
        if (!LockByte(region.fd_, kHolderLockOffset + holder, F_WRLCK)) {
            if (!Conflicted()) {
                return Fail(errno, "cannot lock a holder number of", region.fileName_);
            }
            continue;
        }
        // What the number's last holder left would count as ours: a number
        // whose leftovers cannot be given back now is passed over.
        if (!region.releaseHolder_(region.data_, holder, giveBack)) {
            LockByte(region.fd_, kHolderLockOffset + holder, F_UNLCK);
            continue;
        }
        if (!RecordHolder(region, number, reserved)) {
            const int error = errno;
            LockByte(region.fd_, kHolderLockOffset + holder, F_UNLCK);
            return Fail(error, "cannot make room for a holder's record in",
                        NamespacePath() + "/" + region.fileName_);
        }
        region.holder_ = holder;
        if (number < reserved) {
            header->holderHint.store((number + 1) % reserved, std::memory_order_relaxed);
        }
        return true;
    }
    SetLastErrorDetail(ERROR_TOO_MANY_OPEN_FILES,
                       std::to_string(kMaxHolders) + " processes already hold the object");
    return false;
}

// Writes this process's pid in the record of holder number `number`, for the
// view; false with errno set when its page could not be had. A record in the
// reserved pages is written through the mapping; one past them with pwrite,
// which takes its page or fails, where a write through the mapping to a page
// a full file system cannot give would end the process (see the layout).
bool SharedRegionTable::RecordHolder(SharedRegion& region, std::uint32_t number,
                                     std::uint32_t reserved) {
    if (region.holderSlots_ == 0) return true;
    const pid_t pid = getpid();
    const std::size_t offset = RecordsOffset(region.dataSize_) + number * sizeof(pid_t);
    if (number < reserved) {
        reinterpret_cast<std::atomic<pid_t>*>(static_cast<char*>(region.mapping_) + offset)
            ->store(pid, std::memory_order_relaxed);
        return true;
    }
    ssize_t written;
    do {
        written = pwrite(region.fd_, &pid, sizeof pid, static_cast<off_t>(offset));
    } while (written == -1 && errno == EINTR);
    if (written == static_cast<ssize_t>(sizeof pid)) return true;
    // Four bytes within one page are written whole or not at all.
    if (written >= 0) errno = ENOSPC;
    return false;
}

void SharedRegionTable::Close(SharedRegion* region, bool keepMemory,
                              const SettleAtLastReference* settle) {
    bool shared = false;
    {
        MutexLock guard(mutex_);
        if (--region->references_ > 0) return;
        if (!region->inherited_) {
            regions_.erase(region->fileName_);
            shared = !region->letGo_;
            region->keepMemory_ = keepMemory;
        }
    }
    bool keepNumber = false;
    // A region inherited through fork() is the parent's: the child only unmaps it.
    if (shared && settle == nullptr) {
        const Deadline giveBack = Deadline::After(kGiveBackBoundMilliseconds);
        LetGo(*region, &giveBack);
    } else if (shared) {
        // Asked while still a holder, so that the state is still the object's.
        keepNumber = region->holder_ >= 0 && (*settle)(region->data_, region->holder_);
        // With the last holder on the machine gone nobody can look for it.
        if (LetGo(*region, nullptr)) keepNumber = false;
    }
    if (!keepMemory) Unmap(*region);
    if (!region->inherited_) {
        // A number kept for what it holds keeps its lock until the process
        // ends or calls exec: its descriptor stays open among the layer's,
        // which a fork child closes, without its holding lock (LetGo let go).
        if (!keepNumber) descriptors_.Close(region->fd_);
        const int watch = region->endWatch_.load(std::memory_order_relaxed);
        if (watch >= 0) descriptors_.Close(watch);
    }
    delete region;
}

bool SharedRegionTable::GiveBackAtLastHandle(
    SharedRegion& region, const std::function<bool(const Deadline& deadline)>& giveBack) {
    {
        MutexLock guard(mutex_);
        if (region.letGo_ || region.inherited_) return true;
    }
    region.EndIfOverwritten();
    // Never under the table's lock: the give-back may wait for the kind's.
    return region.holder_ < 0 || giveBack(Deadline::After(kGiveBackBoundMilliseconds));
}

bool SharedRegionTable::LetGo(SharedRegion& region, const Deadline* giveBack) {
    // Still a holder, so no process of the layer has changed the file or what
    // the name leads to: whoever did, a copy opening the name since may have
    // taken the object for a free one. Said now at the latest.
    region.EndIfOverwritten();
    const std::optional<struct stat> named = EndIfRemoved(region);
    EndIfResized(region, named);
    // Others may sleep waiting for what this process holds; hand it back now
    // rather than when they next look for vanished holders.
    if (region.holder_ >= 0 && giveBack != nullptr) {
        t_givingBackOwnNumber = true;
        region.releaseHolder_(region.data_, region.holder_, *giveBack);
        t_givingBackOwnNumber = false;
    }
    // Recorded while still a holder, so that an open that joins the file finds it.
    if (region.keepMemory_) Instance().Keep(region);
    // The last holder on the machine removes the name; a failed write means
    // others still hold the object or are opening it.
    if (!LockByte(region.fd_, kHoldingLockOffset, F_UNLCK) ||
        !LockByte(region.fd_, kHoldingLockOffset, F_WRLCK)) {
        return false;
    }
    const int directory = NamespaceDirectory();
    struct stat info {};
    if (directory != -1 && IsNamed(directory, region, info)) {
        unlinkat(directory, region.fileName_.c_str(), 0);
    }
    return true;
}

// Ends the process naming the object when the name no longer leads to
// `region`'s file, as the path finds it (the namespace may have gone too): the
// file was removed, or moved away and another put in its place. A name that
// cannot be looked up for another reason is left unjudged. What lstat said
// of the file when the name leads to it, which is the file's own status.
std::optional<struct stat> SharedRegionTable::EndIfRemoved(const SharedRegion& region) {
    if (region.mapping_ == nullptr) return std::nullopt;
    const std::string path = NamespacePath() + "/" + region.fileName_;
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0) {
        if (named.st_dev == region.device_ && named.st_ino == region.inode_) return named;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return std::nullopt;
    }
    EndIfGuarded(region.mapping_, "its file was removed while in use");
    return std::nullopt;
}

// Ends the process naming the object when its file no longer has the size it
// was mapped with: cut short where no page past the new end was touched, or
// made longer, which every later opener refuses. `named` is the file's
// status where EndIfRemoved found it under its name: an fstat of its own cost
// every last close a call.
void SharedRegionTable::EndIfResized(const SharedRegion& region,
                                     const std::optional<struct stat>& named) {
    struct stat info {};
    if (named) info = *named;
    if (region.mapping_ == nullptr || (!named && fstat(region.fd_, &info) != 0) ||
        info.st_size == static_cast<off_t>(region.size_)) {
        return;
    }
    EndIfGuarded(region.mapping_, info.st_size < static_cast<off_t>(region.size_)
                                      ? "its file was cut short while in use"
                                      : "its file was made longer while in use");
}

void SharedRegionTable::LetGoAtExit() {
    // Memory and descriptors stay: a destructor that runs later may still use
    // them, and the process's end takes them anyway. Nothing is given back:
    // other threads of the process still run and may give back what they hold
    // (a unit given back here on their behalf would then be given back twice),
    // and what is left comes back to others once the process has ended and
    // its holder numbers with it, as after a kill.
    MutexLock guard(mutex_);
    for (const auto& entry : regions_) {
        SharedRegion* region = entry.second;
        if (region == nullptr || region->letGo_) continue;
        LetGo(*region, nullptr);
        region->letGo_ = true;
    }
}

int SharedRegionTable::StartEndWatch(SharedRegion& region) {
    return descriptors_.StartWatch(region.endWatch_, region.fd_, SharedRegion::kUnwatchable);
}

// The table's locks in the layer's one order (README.md, "Locks").
void SharedRegionTable::HoldForFork() {
    mutex_.lock();
    HoldNamespaceForFork();
    descriptors_.HoldForFork();
}

void SharedRegionTable::ReleaseAfterFork(bool inChild) {
    descriptors_.ReleaseAfterFork(inChild);
    ReleaseNamespaceAfterFork(inChild);
    for (const auto& entry : regions_) {
        SharedRegion* region = entry.second;
        if (region == nullptr) continue;
        if (inChild) {
            // Its descriptor is closed above and the child has no mapping of
            // it (MADV_DONTFORK): the addresses are free for the child's own
            // mappings, so nothing of it may be touched, guarded or unmapped.
            // Opening the name again makes the child a holder of its own.
            ForgetMapping(region->mapping_);
            region->inherited_ = true;
            region->fd_ = -1;
            region->endWatch_.store(SharedRegion::kUnwatchable, std::memory_order_relaxed);
            region->mapping_ = nullptr;
            region->data_ = nullptr;
        }
    }
    if (inChild) {
        regions_.clear();
        // Not mapped in the child either.
        for (const auto& entry : kept_) ForgetMapping(entry.second.mapping);
        kept_.clear();
        attached_.ForgetWaitersAfterFork();
    }
    mutex_.unlock();
}

void HoldRegionsForFork() NO_THREAD_SAFETY_ANALYSIS { SharedRegionTable::Instance().HoldForFork(); }

void ReleaseRegionsAfterFork(bool inChild) NO_THREAD_SAFETY_ANALYSIS {
    SharedRegionTable::Instance().ReleaseAfterFork(inChild);
}

bool SharedRegionTable::Map(SharedRegion& region, const std::string& path) {
    void* mapping = mmap(nullptr, region.size_, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd_, 0);
    if (mapping == MAP_FAILED) return Fail(errno, "cannot map", path);
    // A fork child that lived on with the mapping would keep this process's
    // open file description, and with it every lock, past this process's end.
    if (madvise(mapping, region.size_, MADV_DONTFORK) != 0) {
        const int error = errno;
        munmap(mapping, region.size_);
        return Fail(error, "cannot keep from fork children the mapping of", path);
    }
    region.mapping_ = mapping;
    region.data_ = static_cast<char*>(mapping) + region.dataOffset_;
    GuardMapping(mapping, region.size_, path);
    return true;
}

void SharedRegionTable::Unmap(SharedRegion& region) {
    if (region.mapping_ != nullptr) {
        ForgetMapping(region.mapping_);
        munmap(region.mapping_, region.size_);
    }
    region.mapping_ = nullptr;
    region.data_ = nullptr;
}

SharedRegion::Recovery SharedRegion::RecoverIfGone(int holder, const Deadline& giveBack) {
    if (holder == holder_ || holder < 0 || holder >= kMaxHolders || fd_ == -1) {
        return Recovery::kLive;
    }
    // The lock on the number belongs to this process's open of the file, so
    // two of its threads would both get it: one recovers at a time, and the
    // other looks again later (the first one's give-back wakes it sooner).
    if (recovering_.exchange(true, std::memory_order_acquire)) return Recovery::kDeferred;
    Recovery recovery = Recovery::kLive;
    if (LockByte(fd_, kHolderLockOffset + holder, F_WRLCK)) {
        recovery =
            releaseHolder_(data_, holder, giveBack) ? Recovery::kRecovered : Recovery::kDeferred;
        LockByte(fd_, kHolderLockOffset + holder, F_UNLCK);
    }
    recovering_.store(false, std::memory_order_release);
    return recovery;
}

std::optional<std::uint64_t> SharedRegion::HolderEnds() {
    int watch = endWatch_.load(std::memory_order_acquire);
    if (watch == kNotWatched) watch = SharedRegionTable::Instance().StartEndWatch(*this);
    if (watch == kUnwatchable) return std::nullopt;
    if (TakeCloses(watch)) ends_.fetch_add(1, std::memory_order_relaxed);
    return ends_.load(std::memory_order_relaxed);
}

void SharedRegion::EndIfOverwritten() const {
    // A region inherited through fork is not mapped in the child.
    if (mapping_ == nullptr) return;
    // Other processes of the user may write these at any time: read each once.
    const auto* header = static_cast<const volatile Header*>(mapping_);
    if (header->magic != kMagic || header->version != kLayoutVersion || header->kind != kind_) {
        EndIfGuarded(mapping_, "its file was overwritten while in use");
    }
    if ((dataSizeOf_ && dataSizeOf_(data_) != dataSize_) || (validate_ && !validate_(data_))) {
        EndIfGuarded(mapping_, "its state was overwritten while in use");
    }
}

namespace {

// Whether some process holds a lock that conflicts with a write lock on
// `offset`; only looks.
bool LockedByOthers(int fd, off_t offset) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

bool ReadRegionSnapshot(int fd, RegionSnapshot& snapshot) {
    // A file nobody holds is what a crash left behind, not an object.
    if (!LockedByOthers(fd, kHoldingLockOffset)) return false;
    const std::optional<HeaderValues> header = ReadHeader(fd);
    if (!header) return false;
    // The records past the reserved pages may be holes, which read as zeroes.
    const std::size_t size = FileSize(header->holderSlots, header->dataSize);
    std::vector<std::max_align_t> file(size / sizeof(std::max_align_t) + 1);
    auto* bytes = reinterpret_cast<unsigned char*>(file.data());
    if (pread(fd, bytes, size, 0) != static_cast<ssize_t>(size)) return false;
    snapshot.kind = header->kind;
    snapshot.data.assign(kRegionDataSize / sizeof(RegionSnapshot::Line) + 1, {});
    std::memcpy(snapshot.data.data(), bytes + kHeaderSize, header->dataSize);
    const auto* holderProcesses = std::launder(
        reinterpret_cast<const std::atomic<pid_t>*>(bytes + RecordsOffset(header->dataSize)));
    snapshot.holderProcesses.resize(header->holderSlots);
    for (std::size_t holder = 0; holder < header->holderSlots; ++holder) {
        snapshot.holderProcesses[holder] = holderProcesses[holder].load(std::memory_order_relaxed);
    }
    return true;
}

pid_t LiveHolderProcess(int fd, const RegionSnapshot& snapshot, int holder) {
    if (holder < 0 || static_cast<std::size_t>(holder) >= snapshot.holderProcesses.size() ||
        !LockedByOthers(fd, kHolderLockOffset + holder)) {
        return 0;
    }
    return snapshot.holderProcesses[static_cast<std::size_t>(holder)];
}

bool GivingBackOwnNumber() { return t_givingBackOwnNumber; }

bool HolderNumberHeld(int fd, int holder) {
    return holder >= 0 && holder < kMaxHolders && LockedByOthers(fd, kHolderLockOffset + holder);
}

SharedRegion* OpenSharedRegion(std::wstring_view name, ObjectKind kind,
                               const RegionCallbacks& callbacks, bool& created) {
    return SharedRegionTable::Instance().Open(name, kind, callbacks, created);
}

bool SharedRegion::GiveBackAtLastHandle(
    const std::function<bool(const Deadline& deadline)>& giveBack) {
    return SharedRegionTable::Instance().GiveBackAtLastHandle(*this, giveBack);
}

void CloseSharedRegion(SharedRegion* region) {
    SharedRegionTable::Instance().Close(region, false, nullptr);
}

void CloseSharedRegionKeepingMemory(SharedRegion* region) {
    SharedRegionTable::Instance().Close(region, true, nullptr);
}

void CloseSharedRegionGivingNothingBack(SharedRegion* region, const SettleAtLastReference& settle) {
    SharedRegionTable::Instance().Close(region, false, &settle);
}

}  // namespace linux_layer
