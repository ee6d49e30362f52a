// The kernel and runtime interface the programs are written against. On the
// original desktop system these are the system's own headers, plus the error
// reports of win32/; on Linux they are the layer under posix/, which provides
// the same names with the same meaning.
#pragma once

#if defined(_WIN32)
#include "win32/error_report.h"
#include "win32/system_headers.h"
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
