// Opening files that must belong to the user alone.
#pragma once

#include <string>

namespace posix {

enum class FileType { kDirectory, kRegular };

// True when `fd` is of `type`, owned by the effective user and closed to group
// and others; otherwise false with ERROR_ACCESS_DENIED and a detail naming `path`.
bool IsPrivateToUser(int fd, FileType type, const std::string& path);

// Opens (creating with mode 0600 when missing) the regular file `name` in the
// directory `directory`, never following a link, and verifies it as above.
// Returns the descriptor, or -1 with the last error set; `path` names it in errors.
int OpenPrivateFile(int directory, const std::string& name, const std::string& path);

}  // namespace posix
