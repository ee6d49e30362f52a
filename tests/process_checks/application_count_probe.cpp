// A program on the frame with SYNC_DEMOS_APPLICATION_COUNT (0 or 2)
// application objects, for the frame's start-up refusal when a program has not
// exactly one.
#include "program_frame.h"

static_assert(SYNC_DEMOS_APPLICATION_COUNT == 0 || SYNC_DEMOS_APPLICATION_COUNT == 2);

#if SYNC_DEMOS_APPLICATION_COUNT == 2
namespace {
ApplicationObject g_firstApplication;
ApplicationObject g_secondApplication;
}  // namespace
#endif

int RunDemo() { return 0; }
