// Opening files that must belong to the user alone.
#pragma once

#include <sys/stat.h>

#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

enum class FileType { kDirectory, kRegular };

// True when the file fstat described as `info` is of `type`, owned by the
// effective user and closed to group and others, and, for a regular file, has
// no other name (a hard link made elsewhere would let writes through this name
// change that file too); otherwise false with ERROR_ACCESS_DENIED and a detail
// naming `path`.
bool IsPrivateToUser(const struct stat& info, FileType type, const std::string& path);

// The same of the file open at `fd`, leaving what fstat said of it in `info`.
bool IsPrivateToUser(int fd, FileType type, const std::string& path, struct stat& info);

// The detail for a file or directory at `path` that belongs to another user.
std::string BelongsToAnotherUser(const std::string& path, uid_t owner);

// Opens (creating with mode 0600 when missing) the file `name` (one
// component) in the directory `directory`, never following a link (refused
// as one). The descriptor is close-on-exec and never a standard one. Returns
// it, or -1 with the last error set; `path` names the file in errors. What it
// leads to is not looked at here: the caller checks it with IsPrivateToUser
// before it reads or writes any of it.
int OpenFileToCheck(int directory, const std::string& name, const std::string& path);

}  // namespace linux_layer
