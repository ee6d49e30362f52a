// Opening a directory by a path that other users must not be able to redirect.
#pragma once

#include <sys/stat.h>

#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Opens `path` (absolute) one component at a time from /, each step relative
// to the descriptor of the directory checked before it, so that what is
// checked is what is used. Every directory passed through must be one no other
// user could move entries of: the user's or root's and closed to others for
// writing, or root's and sticky. A link on the way is followed only when no
// other user could have placed or replaced it (in a sticky directory, only a
// link of the user's or root's). The last component is never a link; with
// `create` it is made (mode 0700) when missing. `path` names the namespace in
// reasons. Returns the last directory's descriptor, close-on-exec and never a
// standard one, with what fstat said of it in `info`, for the caller to check
// as its own; or -1 with the last error
// set, or, without `create`, -1 with errno ENOENT and no last error when the
// last component is missing (a missing one above it is refused, as with
// `create`, since the directory could not be made).
int OpenDirectoryOthersCannotMove(const std::string& path, bool create, struct stat& info);

}  // namespace linux_layer
