/*
 * Opens the per-user directory and its lock file once per process and hands out their descriptors.
 * NamespaceLock takes the process mutex first, then an flock on the lock file, and its destructor
 * releases them in reverse. A failed opening is kept and reported again to later callers, not
 * retried.
 */
#include "posix/object_namespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "posix/last_error.h"
#include "posix/private_file.h"

namespace posix {

namespace {

std::string& RootOverride() {
    static std::string s_root;
    return s_root;
}

std::string Root() {
    if (!RootOverride().empty()) return RootOverride();
    struct stat info {};
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)) return "/dev/shm";
    return "/tmp";
}

int OpenVerifiedDirectory(const std::string& path) {
    // EEXIST is fine: an earlier process may have made the directory, and the checks below decide
    // whether it is usable.
    if (mkdir(path.c_str(), 0700) == -1 && errno != EEXIST) {
        SetLastErrorFromErrno(errno, "cannot create", path);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        SetLastErrorFromErrno(errno, "cannot open", path);
        return -1;
    }
    if (!IsPrivateToUser(fd, FileType::kDirectory, path)) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Namespace {
    int directory = -1;
    int lockFile = -1;
    // Set when the namespace could not be opened, replayed to every caller.
    DWORD errorCode = ERROR_SUCCESS;
    std::string errorDetail;
};

Namespace OpenNamespace() {
    Namespace space;
    space.directory = OpenVerifiedDirectory(NamespacePath());
    if (space.directory != -1) {
        // Names never encode to a leading '.', so the lock file cannot clash with one.
        space.lockFile = OpenPrivateFile(space.directory, ".lock", NamespacePath() + "/.lock");
    }
    // Covers both failures, since lockFile stays -1 when the directory could not be opened.
    if (space.lockFile == -1) {
        space.errorCode = GetLastError();
        space.errorDetail = LastErrorDetail();
    }
    return space;
}

// Opened once and never destroyed, so that global destructors can still close objects.
const Namespace& TheNamespace() {
    static const Namespace& s_namespace = *new Namespace(OpenNamespace());
    if (s_namespace.lockFile == -1) {
        SetLastErrorDetail(s_namespace.errorCode, s_namespace.errorDetail);
    }
    return s_namespace;
}

std::mutex& ProcessMutex() {
    static std::mutex& s_mutex = *new std::mutex();
    return s_mutex;
}

}  // namespace

std::string NamespacePath() { return Root() + "/named-objects-" + std::to_string(geteuid()); }

int NamespaceDirectory() {
    const Namespace& space = TheNamespace();
    return space.lockFile == -1 ? -1 : space.directory;
}

NamespaceLock::NamespaceLock() {
    const Namespace& space = TheNamespace();
    if (space.lockFile == -1) return;
    // The threads share one open lock file, so flock alone would not keep them apart. Not
    // recursive: a thread must not nest two NamespaceLocks.
    ProcessMutex().lock();
    while (flock(space.lockFile, LOCK_EX) == -1) {
        if (errno != EINTR) {
            // Saved because the calls below may change errno.
            const int error = errno;
            ProcessMutex().unlock();
            SetLastErrorFromErrno(error, "cannot lock", NamespacePath());
            return;
        }
    }
    valid_ = true;
}

NamespaceLock::~NamespaceLock() {
    if (!valid_) return;
    // Must precede the mutex unlock; otherwise this could drop the flock just taken by the next
    // thread through the shared descriptor.
    flock(TheNamespace().lockFile, LOCK_UN);
    ProcessMutex().unlock();
}

namespace testing {
// After the first opening, this would change NamespacePath() but not the cached descriptors.
void UseNamespaceRoot(const std::string& root) { RootOverride() = root; }
}  // namespace testing

}  // namespace posix
