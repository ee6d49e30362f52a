// Critical sections: mutual exclusion between the threads of one process.
#pragma once

#include <pthread.h>

#include <atomic>

#include "linux/win32_types.h"

// At most one thread is between EnterCriticalSection and the matching
// LeaveCriticalSection; others block in EnterCriticalSection. The owner may
// enter again without blocking and must leave as often as it entered.
// Entering synchronises with the last leave that freed the section: what the
// previous owner wrote inside is visible to the next.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
    // The owning thread's id, or 0. Read by other threads to tell the owner apart.
    std::atomic<DWORD> owner;
    // Written and read only by the owner.
    DWORD recursion;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
// Disposes of a section that no thread holds.
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// Leaves once. A thread that does not own the section changes nothing: it
// cannot release another thread's hold.
void LeaveCriticalSection(LPCRITICAL_SECTION section);
