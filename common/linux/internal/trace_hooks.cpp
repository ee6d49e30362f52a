/*
 * Defines the pointer that the inline hook checks read, null until set.
 */
#include "linux/internal/trace_hooks.h"

namespace linux_layer::trace {

const Hooks* g_hooks = nullptr;

}  // namespace linux_layer::trace
