// What a process can learn about its own start.
#pragma once

#include "linux/win32_types.h"

// The command line the process was started with: its arguments joined by
// spaces, each one that holds a space, a tab or a quote written in quotes.
// The text is built once and lives until the process ends.
LPWSTR GetCommandLineW();

// With NULL: the base address of the program's own image, which stands for
// the program module. Named modules are not supported and give NULL.
HMODULE GetModuleHandleW(LPCWSTR module_name);
