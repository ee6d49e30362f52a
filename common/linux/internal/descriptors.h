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

}  // namespace linux_layer
