// A program on the frame with SYNC_DEMOS_APPLICATION_COUNT application objects,
// for the frame's start-up refusal when a program has not exactly one.
#include <array>

#include "program_frame.h"

namespace {
// Unused for a count of 0, which has nothing to construct.
[[maybe_unused]] std::array<ApplicationObject, SYNC_DEMOS_APPLICATION_COUNT> g_applications;
}  // namespace

int RunDemo() { return 0; }
