/*
 * Opens a file in a directory and decides whether what was opened may be used as the user's own.
 * OpenFileToCheck yields an unjudged descriptor; IsPrivateToUser then judges the fstat of that
 * descriptor, so the verdict is on the file actually open, even if its name is replaced meanwhile.
 * Each refusal sets the last error, naming the path, before it returns.
 */
#include "linux/internal/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "linux/internal/descriptor_limit.h"
#include "linux/internal/descriptors.h"
#include "linux/internal/error_detail.h"
#include "linux/last_error.h"

namespace linux_layer {

std::string BelongsToAnotherUser(const std::string& path, uid_t owner) {
    return path + " belongs to another user (uid " + std::to_string(owner) + ")";
}

namespace {

bool HasNoOtherNames(const struct stat& info, const std::string& path) {
    // Zero passes too: a file unlinked while open has no name left.
    if (info.st_nlink <= 1) return true;
    SetLastErrorDetail(ERROR_ACCESS_DENIED, path + " has " + std::to_string(info.st_nlink) +
                                                " names (hard links); it is not used");
    return false;
}

bool Examine(int fd, const std::string& path, struct stat& info) {
    if (fstat(fd, &info) == 0) return true;
    SetLastErrorFromErrno(errno, "cannot examine", path);
    return false;
}

}  // namespace

bool IsPrivateToUser(const struct stat& info, FileType type, const std::string& path) {
    const bool rightType =
        type == FileType::kDirectory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!rightType) {
        SetLastErrorDetail(
            ERROR_ACCESS_DENIED,
            path + " is not a " + (type == FileType::kDirectory ? "directory" : "regular file"));
        return false;
    }
    if (info.st_uid != geteuid()) {
        SetLastErrorDetail(ERROR_ACCESS_DENIED, BelongsToAnotherUser(path, info.st_uid));
        return false;
    }
    // Any bit for group or others refuses: 0640 & 077 is 040, while 0600 and 0700 give 0.
    if ((info.st_mode & 077) != 0) {
        SetLastErrorDetail(ERROR_ACCESS_DENIED, path + " is open to other users");
        return false;
    }
    // A directory's link count commonly grows with its subdirectories, so only a regular file's is
    // judged.
    return type == FileType::kDirectory || HasNoOtherNames(info, path);
}

bool IsPrivateToUser(int fd, FileType type, const std::string& path, struct stat& info) {
    return Examine(fd, path, info) && IsPrivateToUser(info, type, path);
}

int OpenFileToCheck(int directory, const std::string& name, const std::string& path) {
    const auto open = [&] {
        // Without O_EXCL an existing file opens with the mode it has; 0600 applies only to a new
        // one.
        return KeepAboveStandardDescriptors(
            openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    };
    int fd = open();
    if (fd == -1 && errno == EMFILE && RaiseDescriptorLimit()) fd = open();
    if (fd == -1 && errno == ELOOP) {
        // All O_NOFOLLOW refuses in a name without a slash is a link.
        SetLastErrorDetail(ERROR_ACCESS_DENIED, path + " is a symbolic link, not a regular file");
        return -1;
    }
    if (fd == -1) SetLastErrorFromErrno(errno, "cannot open", path);
    return fd;
}

}  // namespace linux_layer
