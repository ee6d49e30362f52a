// The start and the end of a traced process.
#pragma once

namespace trace {

// When SYNC_DEMOS_TRACE names a directory, makes the process's trace file
// there and points the layer's hooks and the frame's at the recorders. Run
// once, before the constructors of the programs' globals (self_start.cpp).
void StartFromEnvironment();

}  // namespace trace
