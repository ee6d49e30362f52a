// The name the process's own lines begin with: the layer's lines about a
// damaged object, and the frame's error lines (error_report.h) through it.
#pragma once

#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// The last part of the name the program was started under (argv[0]), as
// command-line tools name themselves, so a copy or a link under another name
// reports under that name; the file that was run (/proc/self/exe) when argv[0]
// gives none. Valid before the entry function, in global constructors, too.
std::string ProgramName();

}  // namespace linux_layer
