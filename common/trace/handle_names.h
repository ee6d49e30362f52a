// What each handle was created as, so that an event on it can name its
// object: the kind, and the name when the object has one. Read without a lock
// by every recorder; a closed handle's entry lets go of it, and later objects
// past the registry's size are unnamed.
#pragma once

#include <cstddef>
#include <string_view>

#include "linux/internal/thread_safety.h"
#include "platform.h"

namespace trace {

// Longer names are cut.
constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kNameEntries = 1024;

// One writer at a time; readers go by the count of entries.
extern linux_layer::Mutex g_namesMutex;

// What a wait or a hold is on: a handle's object, or a critical section.
struct Subject {
    const void* key;
    const char* kind;
    std::string_view name;  // JSON-escaped already; empty for an unnamed object
    // For a hold: the mutex came abandoned by an owner that ended.
    bool abandoned = false;
};

// Remembers `key` as an object of `kind` named `name` (null: unnamed).
void Remember(const void* key, const char* kind, const char* name) EXCLUDES(g_namesMutex);
void Remember(const void* key, const char* kind, const wchar_t* name) EXCLUDES(g_namesMutex);

// The handle is closed; a later object may get the same value.
void Forget(const void* key);

// The newest object remembered for `handle`, or an unnamed "object".
Subject SubjectOf(HANDLE handle);
Subject SubjectOf(LPCRITICAL_SECTION section);

// Around fork(): the writers' lock is never held in the child by a thread it
// does not have.
void LockNamesForFork() ACQUIRE(g_namesMutex);
void UnlockNamesAfterFork() RELEASE(g_namesMutex);

}  // namespace trace
