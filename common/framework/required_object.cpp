#include "framework/required_object.h"

#include <cstdio>
#include <cstdlib>
#include <string>

HANDLE RequireObject(HANDLE handle, const char* kind, LPCWSTR name) {
    if (handle != nullptr) return handle;
    const std::string reason = DescribeLastError();
    if (name != nullptr && *name != L'\0') {
        std::fprintf(stderr, "cannot create the %s \"%s\": %s\n", kind, TextForReport(name).c_str(),
                     reason.c_str());
    } else {
        std::fprintf(stderr, "cannot create an unnamed %s: %s\n", kind, reason.c_str());
    }
    std::exit(kObjectFailureExitStatus);
}
