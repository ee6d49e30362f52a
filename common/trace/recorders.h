// The recorders the layer's hooks reach in a traced process
// (linux/internal/trace_hooks.h); the frame's are declared in trace.h.
#pragma once

#include "linux/internal/trace_hooks.h"

namespace trace {

extern const LayerHooks kLayerRecorders;

}  // namespace trace
