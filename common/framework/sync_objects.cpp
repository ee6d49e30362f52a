/*
 * Wraps event, mutex and semaphore handles in classes whose constructors hand each creation result
 * straight to RequireObject, while its last error is still current.
 */
#include "framework/sync_objects.h"

#include "framework/required_object.h"

SyncObject::~SyncObject() { CloseHandle(handle_); }

BOOL SyncObject::Lock(DWORD milliseconds) {
    const DWORD result = WaitForSingleObject(handle_, milliseconds);
    // A timeout and a failed wait both give FALSE, so the result alone cannot tell them apart.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? TRUE : FALSE;
}

// CreateEventW takes manualReset first, the reverse of this constructor; both are BOOL, so a swap
// would compile unnoticed.
EventObject::EventObject(BOOL initiallySignalled, BOOL manualReset, LPCWSTR name,
                         LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateEventW(attributes, manualReset, initiallySignalled, name),
                               "event", name)) {}

// Without the :: the member of the same name would hide the global function.
BOOL EventObject::SetEvent() { return ::SetEvent(Handle()); }

BOOL EventObject::ResetEvent() { return ::ResetEvent(Handle()); }

MutexObject::MutexObject(BOOL initiallyOwned, LPCWSTR name, LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateMutexW(attributes, initiallyOwned, name), "mutex", name)) {}

BOOL MutexObject::Unlock() { return ReleaseMutex(Handle()); }

SemaphoreObject::SemaphoreObject(LONG initialCount, LONG maximumCount, LPCWSTR name,
                                 LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateSemaphoreW(attributes, initialCount, maximumCount, name),
                               "semaphore", name)) {}

BOOL SemaphoreObject::Unlock() { return ReleaseSemaphore(Handle(), 1, nullptr); }
