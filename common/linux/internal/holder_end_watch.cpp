/*
 * Puts an inotify watch on an already open file, then drains its queue on demand into a single yes
 * or no.
 */
#include "linux/internal/holder_end_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "linux/internal/descriptors.h"

namespace linux_layer {

int WatchCloses(int fd) {
    const int watch = KeepAboveStandardDescriptors(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch == -1) return -1;
    // The descriptor's own link leads to the very file, whatever its name
    // leads to now.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Descriptions opened for writing report the first event, read-only ones the second.
    if (inotify_add_watch(watch, path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) == -1) {
        // close may overwrite errno, which the caller reads.
        const int error = errno;
        close(watch);
        errno = error;
        return -1;
    }
    return watch;
}

bool TakeCloses(int watch) {
    alignas(inotify_event) char events[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = read(watch, events, sizeof events);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got == -1 && errno == EINTR) continue;
        // An emptied queue gives EAGAIN and ends here; a blocking watch would sleep in read
        // instead.
        return any;
    }
}

}  // namespace linux_layer
