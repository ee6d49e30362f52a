// Opening files that must belong to the user alone.
#pragma once

#include <sys/stat.h>

#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

enum class FileType { kDirectory, kRegular };

// True when `fd` is of `type`, owned by the effective user and closed to group
// and others, and, for a regular file, has no other name (a hard link made
// elsewhere would let writes through this name change that file too);
// otherwise false with ERROR_ACCESS_DENIED and a detail naming `path`.
bool IsPrivateToUser(int fd, FileType type, const std::string& path);
// The same, leaving what fstat said of `fd` in `info`.
bool IsPrivateToUser(int fd, FileType type, const std::string& path, struct stat& info);

// The hard-link part of the check above, for a file examined again later.
bool HasNoOtherNames(const struct stat& info, const std::string& path);

// The detail for a file or directory at `path` that belongs to another user.
std::string BelongsToAnotherUser(const std::string& path, uid_t owner);

// Opens (creating with mode 0600 when missing) the regular file `name` (one
// component) in the directory `directory`, never following a link (refused
// as one), and verifies it as above.
// The descriptor is close-on-exec and never a standard one. Returns it, with
// what fstat said of it in `info`, or -1 with the last error set; `path`
// names the file in errors.
int OpenPrivateFile(int directory, const std::string& name, const std::string& path,
                    struct stat& info);

}  // namespace linux_layer
