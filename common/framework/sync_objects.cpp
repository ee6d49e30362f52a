#include "framework/sync_objects.h"

#include "framework/required_object.h"

SyncObject::~SyncObject() { CloseHandle(handle_); }

BOOL SyncObject::Lock(DWORD milliseconds) {
    const DWORD result = WaitForSingleObject(handle_, milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? TRUE : FALSE;
}

EventObject::EventObject(BOOL initially_signalled, BOOL manual_reset, LPCWSTR name,
                         LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateEventW(attributes, manual_reset, initially_signalled, name),
                               "event", name)) {}

BOOL EventObject::SetEvent() { return ::SetEvent(Handle()); }

BOOL EventObject::ResetEvent() { return ::ResetEvent(Handle()); }

MutexObject::MutexObject(BOOL initially_owned, LPCWSTR name, LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateMutexW(attributes, initially_owned, name), "mutex", name)) {}

BOOL MutexObject::Unlock() { return ReleaseMutex(Handle()); }

SemaphoreObject::SemaphoreObject(LONG initial_count, LONG maximum_count, LPCWSTR name,
                                 LPSECURITY_ATTRIBUTES attributes)
    : SyncObject(RequireObject(CreateSemaphoreW(attributes, initial_count, maximum_count, name),
                               "semaphore", name)) {}

BOOL SemaphoreObject::Unlock() { return ReleaseSemaphore(Handle(), 1, nullptr); }
