// For the layer's own tests: a process that stops while it holds a
// semaphore's release lock, as a release of several units does for
// microseconds, made to hold it for as long as a test needs; and the words
// of a semaphore's tokens, which tell which unit went where.
#pragma once

#include <cstdint>
#include <vector>

#include "linux/internal/internal_only.h"
#include "linux/win32_types.h"

namespace linux_layer::testing {

// Takes the release lock of the semaphore `handle` on the calling thread and
// keeps it; false when `handle` is no semaphore.
bool HoldReleaseLock(HANDLE handle);
// Lets go of a lock that HoldReleaseLock took on this thread.
bool DropReleaseLock(HANDLE handle);
// The word of each token of the semaphore `handle`, in index order (see
// semaphore_state.h); empty when `handle` is no semaphore.
std::vector<std::uint32_t> TokenWords(HANDLE handle);

}  // namespace linux_layer::testing
