// The kernel and runtime interface the programs are written against. On the
// original desktop system these are the system's own headers; on Linux they
// are the public headers of the layer under linux/, which provides the same
// names with the same meaning and includes nothing above this header (its
// machinery lies in linux/internal/, which only the targets that link
// sync_platform_internal can include). The error reports both give are in
// error_report.h.
#pragma once

#if defined(_WIN32)
#include "win32/system_headers.h"
#else
#include "linux/console.h"
#include "linux/critical_section.h"
#include "linux/events.h"
#include "linux/handles.h"
#include "linux/last_error.h"
#include "linux/mutexes.h"
#include "linux/process_info.h"
#include "linux/semaphores.h"
#include "linux/threads.h"
#include "linux/win32_types.h"
#endif

#include <cwchar>
