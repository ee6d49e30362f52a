// The kernel and runtime interface the programs are written against. On the
// original desktop system these are the system's own headers; on Linux they are
// the layer under posix/, which provides the same names with the same meaning.
#pragma once

#if defined(_WIN32)
#include <conio.h>
#include <process.h>
#include <windows.h>
#else
#include "posix/console.h"
#include "posix/critical_section.h"
#include "posix/events.h"
#include "posix/handles.h"
#include "posix/last_error.h"
#include "posix/mutexes.h"
#include "posix/process_info.h"
#include "posix/semaphores.h"
#include "posix/threads.h"
#include "posix/win32_types.h"
#endif

#include <cwchar>
