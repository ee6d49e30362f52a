// The calling thread's last error, as the kernel interface reports it.
#pragma once

#include "linux/win32_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);
