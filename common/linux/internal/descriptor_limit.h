// The process's limit on open descriptors. Every named handle keeps its
// object's file open, and the usual soft limit (1024) would stop a process
// at about a thousand named objects where the platform allows millions of
// handles; the hard limit is usually far higher.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Called when an open failed for want of a descriptor: raises the soft limit
// to the hard one, as some language runtimes do at start. Only a process
// that reaches its soft limit has it raised. A child started by fork() gets
// the soft limit back as it was before the first raise, so that a program it
// execs, which may keep descriptors in select()'s fixed sets (below 1024),
// never meets a higher one; a fork child that goes on to need more raises it
// again. The layer itself uses no select(). Returns whether an open may be
// tried again: the limit rose, now or in another thread since.
bool RaiseDescriptorLimit();

}  // namespace linux_layer
