#include "linux/internal/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace linux_layer {

int KeepAboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    // A closed standard descriptor stays closed: the program can then tell
    // that its output has nowhere to go.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

ScopedDescriptor::~ScopedDescriptor() {
    if (fd_ != -1) close(fd_);
}

}  // namespace linux_layer
