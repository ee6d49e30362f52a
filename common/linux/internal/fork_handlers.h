// The layer's one set of fork handlers. A fork while another thread holds one
// of the layer's locks would leave the child a copy of it held by a thread
// the child does not have; so the preparation takes every lock that a child
// may need, in the layer's one order (README.md, "Locks"), and the handlers
// in the parent and the child let go of them. Installed once, before main,
// while the process has one thread: a handler installed at a lock's first use
// can miss a fork made meanwhile, and separate handlers run in the reverse
// order of their installation, which need not be the lock order.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer {

void InstallForkHandlers();

}  // namespace linux_layer
