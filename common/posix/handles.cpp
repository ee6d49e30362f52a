/*
 * Waits on and destroys objects through their common base class, leaving what a wait or a
 * destruction involves to each kind's overrides.
 */
#include "posix/handles.h"

#include "posix/kernel_object.h"
#include "trace.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (trace::Wraps()) return trace::WaitForSingleObject(handle, milliseconds);
    posix::KernelObject* object = posix::FromHandle(handle);
    if (object == nullptr) return WAIT_FAILED;
    switch (object->Wait(posix::Deadline::After(milliseconds))) {
        case posix::WaitOutcome::kObtained:
            return WAIT_OBJECT_0;
        case posix::WaitOutcome::kAbandoned:
            return WAIT_ABANDONED;
        case posix::WaitOutcome::kTimedOut:
            return WAIT_TIMEOUT;
        case posix::WaitOutcome::kFailed:
            break;
    }
    // Reached only for kFailed; no last error is set here, so a reason has to come from the
    // object's Wait.
    return WAIT_FAILED;
}

BOOL CloseHandle(HANDLE handle) {
    trace::Closing(handle);
    posix::KernelObject* object = posix::handle_table::Close(handle);
    if (object == nullptr) return FALSE;
    // The table has given the handle up by now, and the virtual destructor runs the clean-up of
    // the object's own kind.
    delete object;
    return TRUE;
}
