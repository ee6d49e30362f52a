// A program built from the common frame whose globals break the framework's
// precondition of exactly one application object. Its body would start a
// worker that prints, which must never happen.
#include "program_frame.h"

namespace {

#ifdef APPLICATION_OBJECTS
ApplicationObject g_first;
ApplicationObject g_second;
#endif

void Speak(void* argument) { PrintLabelLine(static_cast<const char*>(argument)); }

}  // namespace

int RunDemo() { return RunWorkers({{{Speak, "AAA"}, {Speak, "BBB"}, {Speak, "CCC"}}}, {0, 1, 2}); }
