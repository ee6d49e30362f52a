// Three workers hand a turn around a ring of named manual-reset events, so
// their labels come out as AAA, BBB, CCC ten times over, whatever order the
// threads start or run in.
#include "framework/required_object.h"
#include "program_frame.h"

namespace {

HANDLE CreateTurnEvent(BOOL initially_signalled, LPCWSTR name) {
    return RequireObject(CreateEventW(nullptr, TRUE, initially_signalled, name), "event", name);
}

// The program's globals, in construction order. The handles last until the
// process ends. "TestEventC" starts signalled, which gives the first turn to
// the worker that waits on it.
HANDLE g_eventA = CreateTurnEvent(FALSE, L"TestEventA");
HANDLE g_eventB = CreateTurnEvent(FALSE, L"TestEventB");
HANDLE g_eventC = CreateTurnEvent(TRUE, L"TestEventC");
ApplicationObject g_application;

constexpr int kPasses = 10;

// One pass: wait for the own event, take the turn by resetting it (each event
// has a single waiter, so this makes the manual-reset event a one-shot
// hand-over), print, and hand the turn to the next worker.
template <HANDLE* Own, HANDLE* Next>
void SignalWorker(void* argument) {
    const auto* label = static_cast<const char*>(argument);
    for (int pass = 0; pass < kPasses; ++pass) {
        WaitForSingleObject(*Own, INFINITE);
        ResetEvent(*Own);
        PrintLabelLine(label);
        SetEvent(*Next);
    }
}

// Worker, label, the event it waits on and resets, the event it then sets.
constexpr Worker kWorker1{SignalWorker<&g_eventC, &g_eventA>, "AAA"};
constexpr Worker kWorker2{SignalWorker<&g_eventA, &g_eventB>, "BBB"};
constexpr Worker kWorker3{SignalWorker<&g_eventB, &g_eventC>, "CCC"};

}  // namespace

int RunDemo() {
    // Started last to first, waited for first to last: the output does not depend on it.
    return RunWorkers({kWorker3, kWorker2, kWorker1}, {2, 1, 0});
}
