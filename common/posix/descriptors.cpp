/*
 * Duplicates a low descriptor to a higher number, then closes the low one.
 */
#include "posix/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace posix {

int KeepAboveStandardDescriptors(int fd) {
    if (fd > 2 || fd < 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, so the value fcntl left is kept for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace posix
