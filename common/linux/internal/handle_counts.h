// How many handles of this process are open on each object state, so that the
// close of the last one knows it is the last: calls in progress on a closed
// handle may keep its object (kernel_object.h), but it no longer counts.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer::handle_counts {

// Counts one more handle to the state at `state`.
void Opened(const void* state);

// Counts one of them closed; true when it was the process's last.
bool Closed(const void* state);

}  // namespace linux_layer::handle_counts
