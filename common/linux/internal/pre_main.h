// Every piece of code of the layer, the backends, the trace and the test
// programs that runs before main or after exit() has begun (the programs'
// globals aside), and in which order. Each is one function spelled
//     [[gnu::constructor(pre_main::kName)]]  or  [[gnu::destructor(after_exit::kName)]]
// with the name of its step below: no global's initialiser does such work,
// and no .init_array entry is made by hand.
//
// Constructors run from the smallest number up, all before any global of the
// programs (those have no number, so come after every numbered one);
// destructors from the largest down, after exit() has run the handlers
// registered with atexit and the globals' destructors.
//
// A function-local static of the layer that a thread could first use after
// start is made in a kLayerStart hook instead: a fork taken while another
// thread is inside a static's first initialisation leaves the child a guard
// marked busy by a thread it does not have, and the child's first use waits
// for it for ever. Made before main, on the one thread there is, no guard is
// ever taken later.
#pragma once

#include "linux/internal/internal_only.h"

namespace linux_layer::pre_main {

// The closed standard descriptors are taken and SIGXFSZ ignored
// (linux_backend/standard_output.cpp): first, before any file is opened, so
// that none of ours becomes descriptor 0, 1 or 2.
inline constexpr int kProcessSettings = 101;

// main's arguments are kept and the command line made from them
// (process_info.cpp): needs nothing else.
inline constexpr int kArguments = 102;

// The layer's own start (handle_table.cpp): barriers registered, its keys
// made among the process's first, its one fork handler installed, and every
// function-local static made (see above).
inline constexpr int kLayerStart = 103;

// Tracing starts if asked (trace/self_start.cpp): after the standard
// descriptors are held, so the trace file never becomes standard output, and
// after the layer's fork handler, as its own runs before it in a fork.
inline constexpr int kTraceStart = 104;

// The fork handlers that correct one file's records in a child (handle
// counts, owned mutexes, thread ids): registered after the layer's and the
// trace's, so that their prepare steps run first in a fork.
inline constexpr int kChildCorrections = 105;

}  // namespace linux_layer::pre_main

namespace linux_layer::after_exit {

// The layer lets go of every object still open (shared_region.cpp): after
// the globals' destructors, which close handles themselves first.
inline constexpr int kLayerLetGo = 103;

// A test program's releases on handles the layer has let go of
// (tests/support/object_probe.cpp), as a thread still running would make.
inline constexpr int kAfterLetGo = 102;

// The trace is finished (trace/process.cpp): last, so that it holds what
// every step before it did.
inline constexpr int kTraceFinish = 101;

}  // namespace linux_layer::after_exit
