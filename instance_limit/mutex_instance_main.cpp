// One copy at a time may hold the named mutex.
#include "instance_limit.h"
#include "program_frame.h"

namespace {
// The program's globals, in construction order.
MutexObject g_guarded = MakeGuardedObject<MutexObject>(FALSE, L"MyAppMutex", nullptr);
ObjectLock g_lock(&g_guarded, FALSE);
ApplicationObject g_application;
}  // namespace

int RunDemo() {
    return RunInstanceLimit(g_lock, "Another instance of the same application is running.\n");
}
