/*
 * Passes one lock attempt's result through the trace to the caller.
 */
#include "framework/instance_capture.h"

#include "trace/trace.h"

BOOL CaptureInstance(ObjectLock& lock, DWORD milliseconds) {
    return trace::InstanceOutcome(lock.Lock(milliseconds));
}
