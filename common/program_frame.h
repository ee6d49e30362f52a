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
// started; its result becomes the exit status.
int RunDemo();

// Writes `label` and then "\n" to std::cout as two insertions. The caller
// holds its program's exclusion, which keeps the two on one line.
void PrintLabelLine(const char* label);

struct Worker {
    WorkerProcedure procedure;
    const char* label;
};

// Starts each worker with its label as its argument, in the order given, then
// waits without a time limit for each to finish, in `wait_order` (positions in
// `start_order`), and returns 0. A worker that cannot be started ends the
// program at once with a line on standard error and status 2, since the
// others may be waiting for it.
int RunWorkers(const std::array<Worker, 3>& start_order,
               const std::array<std::size_t, 3>& wait_order);
