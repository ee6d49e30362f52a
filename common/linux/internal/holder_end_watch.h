// Telling that a holder of a named object may have ended, without trying each
// holder's number lock: an inotify watch on the object's file reports each
// release of an open file description of it (IN_CLOSE), which is where the
// kernel drops that description's locks: at the end of its process, at an
// exec (the layer's descriptors are close-on-exec) and at a close. The report
// may come a moment before the locks go (the kernel sends it first), and
// other processes' opens and closes of the name send it too: it only says
// when to look.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer {

// A watch, close-on-exec and non-blocking, on the file open at `fd`; -1 with
// errno set when the system gives none (inotify's limits, no /proc).
int WatchCloses(int fd);

// Takes what the watch `watch` has reported so far; true when it reported
// anything (a close, or that its queue overflowed).
bool TakeCloses(int watch);

}  // namespace linux_layer
