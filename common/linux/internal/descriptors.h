// Descriptors the layer opens for its own use.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Moves `fd` above the standard descriptors when it is one of them, so that a
// program started with standard input, output or error closed never finds the
// layer's files behind them (nor writes its output into them). The result is
// close-on-exec; a descriptor already above 2 is returned as it is. Returns -1
// (with errno, and `fd` closed) when it cannot be moved, and passes -1 through.
int KeepAboveStandardDescriptors(int fd);

// Closes the descriptor it was given, unless -1, when it goes out of scope.
class ScopedDescriptor {
  public:
    explicit ScopedDescriptor(int fd) noexcept : fd_(fd) {}
    ~ScopedDescriptor();
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

    int Get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace linux_layer
