// Three workers print 111, 222, 333 ten times over in that order. Their events
// stay signalled and never block anyone: the turn is carried by the flags of
// three locks instead. A worker spins until its own lock is clear, locks it,
// prints, and unlocks the next worker's lock.
#include "framework/object_lock.h"
#include "program_frame.h"

namespace {

// The program's globals, in construction order. Locks B and C are taken here,
// on the main thread, so only lock A is clear when the workers start.
EventObject g_eventA(TRUE, TRUE, L"EventA", nullptr);
EventObject g_eventB(TRUE, TRUE, L"EventB", nullptr);
EventObject g_eventC(TRUE, TRUE, L"EventC", nullptr);
ObjectLock g_lockA(&g_eventA, FALSE);
ObjectLock g_lockB(&g_eventB, TRUE);
ObjectLock g_lockC(&g_eventC, TRUE);
ApplicationObject g_application;

constexpr int kPasses = 10;

template <ObjectLock* Own, ObjectLock* Next>
void LockWorker(void* argument) {
    const auto* label = static_cast<const char*>(argument);
    for (int pass = 0; pass != kPasses; ++pass) {
        // Re-read at once: the flag is the only signal, and no wait is wanted.
        while (Own->IsLocked() == TRUE) {
        }
        Own->Lock(INFINITE);
        PrintLabelLine(label);
        Next->Unlock();
    }
}

// Worker, label, its own lock, the next worker's lock.
constexpr Worker kWorker1{LockWorker<&g_lockA, &g_lockB>, "111"};
constexpr Worker kWorker2{LockWorker<&g_lockB, &g_lockC>, "222"};
constexpr Worker kWorker3{LockWorker<&g_lockC, &g_lockA>, "333"};

}  // namespace

int RunDemo() { return RunWorkers({kWorker1, kWorker2, kWorker3}, {0, 1, 2}); }
