/*
 * Holds the process's single hook-table pointer.
 */
#include "linux/internal/trace_hooks.h"

namespace trace {

// Constant-initialized, so no dynamic initializer resets a pointer set earlier.
const LayerHooks* g_layerHooks = nullptr;

}  // namespace trace
