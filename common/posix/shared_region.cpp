#include "posix/shared_region.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "posix/last_error.h"
#include "posix/name_encoding.h"
#include "posix/object_namespace.h"
#include "posix/private_file.h"

namespace posix {

namespace {

constexpr std::size_t kRegionSize = 8192;
constexpr std::size_t kHeaderSize = kRegionSize - kRegionDataSize;
constexpr std::uint32_t kMagic = 0x4E4F424A;  // "NOBJ"
constexpr std::uint32_t kLayoutVersion = 2;
// Holder numbers are one-byte locks this far into the file, past its end.
constexpr off_t kHolderLockBase = 1 << 20;

struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    SharedKind kind;
    // Who took up each holder number, so that a sleeper can watch for its end.
    std::atomic<pid_t> holderProcesses[kMaxHolders];
};
static_assert(sizeof(Header) <= kHeaderSize);

const char* KindName(SharedKind kind) {
    switch (kind) {
        case SharedKind::kEvent:
            return "an event";
        case SharedKind::kMutex:
            return "a mutex";
        case SharedKind::kSemaphore:
            return "a semaphore";
    }
    return "an object of unknown kind";
}

bool Fail(int error, const char* action, const std::string& object) {
    SetLastErrorFromErrno(error, action, object);
    return false;
}

bool RetryingFlock(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation);
    } while (result == -1 && errno == EINTR);
    return result == 0;
}

// A one-byte open-file-description lock: it belongs to this open of the file
// and vanishes when the process ends, however it ends.
bool HolderLock(int fd, int holder, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kHolderLockBase + holder;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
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

    SharedRegion* Open(std::wstring_view name, SharedKind kind, const RegionCallbacks& callbacks,
                       bool& created);
    void Close(SharedRegion* region);

  private:
    bool MapFile(SharedRegion& region, const std::string& path, bool& created,
                 const RegionCallbacks& callbacks);
    bool TakeHolderNumber(SharedRegion& region);
    static void Unmap(SharedRegion& region);

    std::mutex mutex_;
    std::map<std::string, SharedRegion*> regions_;
};

SharedRegion* SharedRegionTable::Open(std::wstring_view name, SharedKind kind,
                                      const RegionCallbacks& callbacks, bool& created) {
    const std::optional<std::string> fileName = EncodeObjectName(name);
    if (!fileName) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto found = regions_.find(*fileName); found != regions_.end()) {
        if (found->second->kind_ != kind) {
            SetLastErrorDetail(ERROR_INVALID_HANDLE, std::string("the name is in use by ") +
                                                         KindName(found->second->kind_));
            return nullptr;
        }
        ++found->second->references_;
        created = false;
        return found->second;
    }

    NamespaceLock namespaceLock;
    if (!namespaceLock.Valid()) return nullptr;
    auto region = std::unique_ptr<SharedRegion>(new SharedRegion());
    region->fileName_ = *fileName;
    region->kind_ = kind;
    region->releaseHolder_ = callbacks.releaseHolder;
    const std::string path = NamespacePath() + "/" + *fileName;
    region->fd_ = OpenPrivateFile(NamespaceDirectory(), *fileName, path);
    if (region->fd_ == -1) return nullptr;
    if (!MapFile(*region, path, created, callbacks) ||
        (callbacks.releaseHolder && !TakeHolderNumber(*region))) {
        if (created && region->data_ != nullptr && callbacks.undoInitialize) {
            callbacks.undoInitialize(region->data_);
        }
        Unmap(*region);
        close(region->fd_);
        return nullptr;
    }
    region->references_ = 1;
    regions_.emplace(*fileName, region.get());
    return region.release();
}

bool SharedRegionTable::MapFile(SharedRegion& region, const std::string& path, bool& created,
                                const RegionCallbacks& callbacks) {
    const int fd = region.fd_;
    // With the namespace lock held, nobody can be joining or leaving: an
    // exclusive lock succeeds exactly when no process holds the object.
    created = RetryingFlock(fd, LOCK_EX | LOCK_NB);
    if (!created && errno != EWOULDBLOCK) return Fail(errno, "cannot lock", path);
    if (created) {
        // Whatever a vanished holder left is discarded; fallocate reserves the
        // pages so that a full file system is an error here, not a SIGBUS later.
        if (ftruncate(fd, 0) == -1) return Fail(errno, "cannot reset", path);
        if (const int error = posix_fallocate(fd, 0, kRegionSize); error != 0) {
            return Fail(error, "cannot size", path);
        }
    } else {
        struct stat info {};
        if (fstat(fd, &info) == -1) return Fail(errno, "cannot examine", path);
        if (info.st_size != static_cast<off_t>(kRegionSize)) {
            SetLastErrorDetail(ERROR_INVALID_HANDLE, path + " is not an object of this system");
            return false;
        }
    }
    region.mapping_ = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (region.mapping_ == MAP_FAILED) {
        region.mapping_ = nullptr;
        return Fail(errno, "cannot map", path);
    }
    region.data_ = static_cast<char*>(region.mapping_) + kHeaderSize;
    auto* header = static_cast<Header*>(region.mapping_);
    if (created) {
        callbacks.initialize(region.data_);
        header->kind = region.kind_;
        header->version = kLayoutVersion;
        header->magic = kMagic;
    } else if (header->magic != kMagic || header->version != kLayoutVersion) {
        SetLastErrorDetail(ERROR_INVALID_HANDLE, path + " is not an object of this system");
        return false;
    } else if (header->kind != region.kind_) {
        SetLastErrorDetail(ERROR_INVALID_HANDLE,
                           std::string("the name is in use by ") + KindName(header->kind));
        return false;
    }
    // Converting the lock is not atomic, but the namespace lock keeps everyone
    // out of the gap.
    if (!RetryingFlock(fd, LOCK_SH)) return Fail(errno, "cannot lock", path);
    return true;
}

bool SharedRegionTable::TakeHolderNumber(SharedRegion& region) {
    for (int holder = 0; holder < kMaxHolders; ++holder) {
        if (HolderLock(region.fd_, holder, F_WRLCK)) {
            region.holder_ = holder;
            static_cast<Header*>(region.mapping_)
                ->holderProcesses[holder]
                .store(getpid(), std::memory_order_relaxed);
            region.releaseHolder_(region.data_, holder);
            return true;
        }
        if (errno != EAGAIN && errno != EACCES)
            return Fail(errno, "cannot lock a holder number of", region.fileName_);
    }
    SetLastErrorDetail(ERROR_TOO_MANY_OPEN_FILES,
                       std::to_string(kMaxHolders) + " processes already hold the object");
    return false;
}

void SharedRegionTable::Close(SharedRegion* region) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--region->references_ > 0) return;
    regions_.erase(region->fileName_);
    // Others may sleep waiting for what this process holds; hand it back now
    // rather than when they next look for vanished holders.
    if (region->holder_ >= 0) region->releaseHolder_(region->data_, region->holder_);
    {
        NamespaceLock namespaceLock;
        // The last holder on the machine removes the file; a failed upgrade
        // means others still hold it. Either way this process lets go below.
        if (namespaceLock.Valid() && RetryingFlock(region->fd_, LOCK_EX | LOCK_NB)) {
            unlinkat(NamespaceDirectory(), region->fileName_.c_str(), 0);
        }
        Unmap(*region);
        close(region->fd_);
    }
    delete region;
}

void SharedRegionTable::Unmap(SharedRegion& region) {
    if (region.mapping_ != nullptr) munmap(region.mapping_, kRegionSize);
    region.mapping_ = nullptr;
    region.data_ = nullptr;
}

bool SharedRegion::RecoverIfGone(int holder) {
    if (holder == holder_ || holder < 0 || holder >= kMaxHolders) return false;
    std::lock_guard<std::mutex> guard(recoveryMutex_);
    if (!HolderLock(fd_, holder, F_WRLCK)) return false;
    releaseHolder_(data_, holder);
    HolderLock(fd_, holder, F_UNLCK);
    return true;
}

pid_t SharedRegion::HolderProcess(int holder) const {
    if (holder < 0 || holder >= kMaxHolders) return 0;
    return static_cast<const Header*>(mapping_)->holderProcesses[holder].load(
        std::memory_order_relaxed);
}

SharedRegion* OpenSharedRegion(std::wstring_view name, SharedKind kind,
                               const RegionCallbacks& callbacks, bool& created) {
    return SharedRegionTable::Instance().Open(name, kind, callbacks, created);
}

void CloseSharedRegion(SharedRegion* region) { SharedRegionTable::Instance().Close(region); }

}  // namespace posix
