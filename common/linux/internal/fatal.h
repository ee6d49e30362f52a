// The end of a process whose layer met an error that only a bug can cause: an
// unexpected result from the system's synchronisation calls. Going on would
// take the error for a wake-up or an ownership it is not.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Writes "sync layer: <call> failed: <reason>" to standard error and aborts.
[[noreturn]] void FailFatally(const char* call, int error);

// The same for a call on state in a named object's file, unless that state is
// in a mapping the guard knows: then the file was overwritten, which any
// process of the user can do, and the process ends naming it (mapping_guard.h).
[[noreturn]] void FailFatally(const char* call, int error, const void* sharedState);

}  // namespace linux_layer
