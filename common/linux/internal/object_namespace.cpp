#include "linux/internal/object_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "linux/internal/directory_walk.h"
#include "linux/internal/error_detail.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/private_file.h"
#include "linux/internal/thread_safety.h"
#include "linux/last_error.h"

namespace linux_layer {

namespace {

constexpr const char* kNamespaceVariable = "SYNC_DEMOS_NAMESPACE";

std::string DefaultRoot() {
    struct stat info {};
    if (stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)) return "/dev/shm";
    return "/tmp";
}

// Chosen by the user id alone, so that every copy of the user meets the
// others wherever it starts (a login shell, su, cron, a service).
std::string DefaultPath() { return DefaultRoot() + "/named-objects-" + std::to_string(geteuid()); }

// The directory's path into `path`; false with the last error set when the
// environment names it wrongly.
bool ChoosePath(std::string& path) {
    // Ignored in a program running with privileges the caller does not have.
    const char* chosen = secure_getenv(kNamespaceVariable);
    if (chosen == nullptr || *chosen == '\0') {
        path = DefaultPath();
        return true;
    }
    path = chosen;
    if (path.front() != '/') {
        SetLastErrorDetail(ERROR_BAD_ENVIRONMENT, std::string(kNamespaceVariable) + " is \"" +
                                                      path + "\", which is not an absolute path");
        return false;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") {
        SetLastErrorDetail(ERROR_BAD_ENVIRONMENT,
                           std::string(kNamespaceVariable) +
                               " is \"/\", which is not a directory of the user's own");
        return false;
    }
    return true;
}

// Whether `path` is the default, which SYNC_DEMOS_NAMESPACE did not choose.
bool IsDefault(const std::string& path) { return path == DefaultPath(); }

// Adds to the last error's detail what the user can do about a default
// namespace that cannot be used; errno stays as it was.
void AddTheWayOut() {
    const int error = errno;
    SetLastErrorDetail(GetLastError(),
                       LastErrorDetail() + "; " + kNamespaceVariable +
                           " can name a directory of the user's own to use instead");
    errno = error;
}

// With `create`, the directory is made when missing; without, a missing one
// gives -1 with errno ENOENT and no last error. A default refused as another
// user could have prepared it (it is theirs, a link, a file) says what the
// user can do: any other user may make the default's name first, and no
// directory that every start of the user would find the same is safer
// (/run/user/UID comes and goes with the user's sessions).
int OpenVerifiedDirectory(const std::string& path, bool create) {
    struct stat info {};
    int fd = OpenDirectoryOthersCannotMove(path, create, info);
    if (fd != -1 && !IsPrivateToUser(info, FileType::kDirectory, path)) {
        close(fd);
        fd = -1;
    }
    if (fd == -1 && GetLastError() == ERROR_ACCESS_DENIED && IsDefault(path)) AddTheWayOut();
    return fd;
}

struct Namespace {
    bool opened = false;
    int directory = -1;
    std::string path;
    // Set when the namespace could not be opened, replayed to every caller.
    DWORD errorCode = ERROR_SUCCESS;
    std::string errorDetail;
};

// Trivially destructible, so still usable by global destructors that close objects.
constinit Mutex g_mutex;

// Never destroyed, for the same reason.
Namespace& StoredNamespace() REQUIRES(g_mutex) {
    static Namespace& s_namespace = *new Namespace();
    return s_namespace;
}

// Made before main (opened at its first use), so that no thread is ever
// inside its first making when another forks (pre_main.h).
[[gnu::constructor(pre_main::kLayerStart)]] void MakeTheNamespace() {
    MutexLock guard(g_mutex);
    StoredNamespace();
}

Namespace& TheNamespace() REQUIRES(g_mutex) {
    Namespace& space = StoredNamespace();
    if (!space.opened) {
        space.opened = true;
        if (ChoosePath(space.path)) space.directory = OpenVerifiedDirectory(space.path, true);
        if (space.directory == -1) {
            space.errorCode = GetLastError();
            space.errorDetail = LastErrorDetail();
        }
    }
    return space;
}

}  // namespace

std::string NamespacePath() {
    MutexLock guard(g_mutex);
    return TheNamespace().path;
}

int NamespaceDirectory() {
    MutexLock guard(g_mutex);
    const Namespace& space = TheNamespace();
    if (space.directory == -1) SetLastErrorDetail(space.errorCode, space.errorDetail);
    return space.directory;
}

void NameTheWayOutOfAFullDefault() {
    if (GetLastError() != ERROR_DISK_FULL) return;
    const std::string path = NamespacePath();
    if (IsDefault(path)) AddTheWayOut();
}

int LookAtNamespace(std::string& path, bool& missing) {
    missing = false;
    if (!ChoosePath(path)) return -1;
    SetLastError(ERROR_SUCCESS);
    const int fd = OpenVerifiedDirectory(path, false);
    missing = fd == -1 && errno == ENOENT && GetLastError() == ERROR_SUCCESS;
    return fd;
}

void HoldNamespaceForFork() ACQUIRE(g_mutex) { g_mutex.lock(); }

void ReleaseNamespaceAfterFork(bool inChild) RELEASE(g_mutex) {
    if (inChild) {
        Namespace& space = StoredNamespace();
        if (space.directory != -1) close(space.directory);
        space = Namespace();
    }
    g_mutex.unlock();
}

}  // namespace linux_layer
