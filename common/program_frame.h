// What every program shares: the entry function, printing a label line, and
// starting and waiting for workers. A program supplies its global objects,
// defined in one source file in construction order with the ApplicationObject
// last (C++ constructs the globals of one file in order of definition and
// destroys them in reverse), and RunDemo.
#pragma once

#include <array>
#include <cstddef>

#include "framework/application.h"
#include "platform.h"
#include "worker_thread.h"

// The program's own work, run by the entry function once the framework has
// started; its result becomes the exit status, unless output was lost.
int RunDemo();

// The exit statuses: 0 after a normal run (also a refused instance-limit
// copy), 1 when the framework cannot start, 2 when an object or a worker could
// not be made (kObjectFailureExitStatus), 3 when standard output could not
// take everything written to it, and 128 + n for signal n.
inline constexpr int kLostOutputExitStatus = 3;

// What the program writes goes through these two, which note a failed write
// for the entry function to report: output that a reader never got (standard
// output closed, a full device, a pipe whose reader has gone) makes a run that
// would end with 0 end with kLostOutputExitStatus, after one line on standard
// error that says so and why.

// Writes `text` to std::cout as one insertion.
void PrintText(const char* text);

// Writes `label` and then "\n" to std::cout as two insertions. The caller
// holds its program's exclusion, which keeps the two on one line.
void PrintLabelLine(const char* label);

struct Worker {
    WorkerProcedure procedure;
    const char* label;
};

// Starts each worker with its label as its argument, in the order given, then
// waits without a time limit for each to finish, in `waitOrder` (positions in
// `startOrder`), and returns 0. A worker that cannot be started ends the
// program at once with a line on standard error that says why and status 2,
// since the others may be waiting for it; the workers started before it may
// have printed by then (their output is kept). The globals' destructors do
// not run then, but the platform lets go of the named objects and closes the
// trace as at any end.
int RunWorkers(const std::array<Worker, 3>& startOrder,
               const std::array<std::size_t, 3>& waitOrder);
