// The framework's synchronisation objects: each owns one kernel object, created
// by its constructor and closed by its destructor. A constructor that cannot
// create its object reports that on standard error and ends the program
// (status 2), so a program never runs with an object missing.
#pragma once

#include "platform.h"

class SyncObject {
  public:
    virtual ~SyncObject();
    SyncObject(const SyncObject&) = delete;
    SyncObject& operator=(const SyncObject&) = delete;

    HANDLE Handle() const { return handle_; }

    // Waits up to `milliseconds` to obtain the object. Returns nonzero when it
    // was obtained, also when a mutex comes abandoned by an owner that ended.
    BOOL Lock(DWORD milliseconds = INFINITE);

    // Gives back what Lock obtained; nonzero when that succeeded.
    virtual BOOL Unlock() = 0;

  protected:
    explicit SyncObject(HANDLE handle) : handle_(handle) {}

  private:
    HANDLE handle_;
};

// A named or unnamed event. Obtained when it is signalled; obtaining a
// manual-reset event leaves it signalled.
class EventObject final : public SyncObject {
  public:
    EventObject(BOOL initiallySignalled = FALSE, BOOL manualReset = FALSE, LPCWSTR name = nullptr,
                LPSECURITY_ATTRIBUTES attributes = nullptr);

    BOOL SetEvent();
    BOOL ResetEvent();
    // An event has nothing to give back; always succeeds.
    BOOL Unlock() override { return TRUE; }
};

// A named or unnamed mutex, owned by the thread that obtains it. The owner may
// obtain it again and must release it as often.
class MutexObject final : public SyncObject {
  public:
    explicit MutexObject(BOOL initiallyOwned = FALSE, LPCWSTR name = nullptr,
                         LPSECURITY_ATTRIBUTES attributes = nullptr);

    // Gives up one level of ownership; fails for a thread that does not own it.
    BOOL Unlock() override;
};

// A named or unnamed semaphore. Obtained when its count is above 0, which
// takes one unit of it.
class SemaphoreObject final : public SyncObject {
  public:
    explicit SemaphoreObject(LONG initialCount = 1, LONG maximumCount = 1, LPCWSTR name = nullptr,
                             LPSECURITY_ATTRIBUTES attributes = nullptr);

    // Gives back one unit; fails when the count is already at its maximum.
    BOOL Unlock() override;
};
