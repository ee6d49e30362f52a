// What makes a program trace itself: this file's object, which a program has
// only when it links sync_trace itself (common/trace/CMakeLists.txt).
#include "trace/process.h"

namespace {

// Runs before the constructors of every global of the programs, which create
// and wait on objects already, and after the closed standard descriptors are
// taken (priority 101), so the file never becomes standard output.
[[gnu::constructor(102)]] void StartTraceIfAsked() { trace::StartFromEnvironment(); }

}  // namespace
