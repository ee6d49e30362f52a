// What makes a program trace itself: this file's object, which a program has
// only when it links sync_trace itself (common/trace/CMakeLists.txt).
#include "linux/internal/pre_main.h"
#include "trace/process.h"

namespace {

// Before the constructors of every global of the programs, which create and
// wait on objects already; its place in the order is in pre_main.h.
[[gnu::constructor(linux_layer::pre_main::kTraceStart)]] void StartTraceIfAsked() {
    trace::StartFromEnvironment();
}

}  // namespace
