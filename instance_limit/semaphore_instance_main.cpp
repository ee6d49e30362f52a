// Three copies at a time may hold a count of the named semaphore.
#include "instance_limit.h"
#include "program_frame.h"

namespace {
// The program's globals, in construction order.
SemaphoreObject g_guarded = MakeGuardedObject<SemaphoreObject>(3, 3, L"MyAppSemaphore", nullptr);
ObjectLock g_lock(&g_guarded, FALSE);
ApplicationObject g_application;
}  // namespace

int RunDemo() {
    return RunInstanceLimit(
        g_lock, "You have reached running the maximum number of instances of this application.\n");
}
