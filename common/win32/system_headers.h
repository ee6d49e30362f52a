// The system's own headers for the kernel, the thread start of the C runtime and
// console input, included one way everywhere.
#pragma once

// Keeps <windows.h> from defining min and max as macros, which would break the
// standard library's, and from bringing in interfaces the programs never use.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <conio.h>
#include <process.h>
#include <windows.h>
