// The end of a process whose layer met an error that only a bug can cause: an
// unexpected result from the system's synchronisation calls. Going on would
// take the error for a wake-up or an ownership it is not.
#pragma once

namespace linux_layer {

// Writes "sync layer: <call> failed: <reason>" to standard error and aborts.
[[noreturn]] void FailFatally(const char* call, int error);

}  // namespace linux_layer
