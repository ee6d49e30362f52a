/*
 * Ends the process with one error line when a creation failed, unless a scope object alive on the
 * thread lets a full object through as null.
 */
#include "framework/required_object.h"

#include <cstdlib>
#include <string>

#include "error_line.h"
#include "error_report.h"

namespace {
thread_local bool t_fullObjectsAreUncapturable = false;
}  // namespace

FullObjectsUncapturable::FullObjectsUncapturable() : before_(t_fullObjectsAreUncapturable) {
    t_fullObjectsAreUncapturable = true;
}

// Restores the earlier value, not false, so an inner scope's end leaves an outer one in force.
FullObjectsUncapturable::~FullObjectsUncapturable() { t_fullObjectsAreUncapturable = before_; }

HANDLE RequireObject(HANDLE handle, const char* kind, LPCWSTR name) {
    if (handle != nullptr) return handle;
    if (t_fullObjectsAreUncapturable && GetLastError() == ERROR_TOO_MANY_OPEN_FILES) return nullptr;
    // Read first, as building the message could change the last error.
    const std::string reason = DescribeLastError();
    if (name != nullptr && *name != L'\0') {
        ReportErrorLine("cannot create the " + std::string(kind) + " \"" + TextForReport(name) +
                        "\": " + reason);
    } else {
        ReportErrorLine("cannot create an unnamed " + std::string(kind) + ": " + reason);
    }
    std::exit(kObjectFailureExitStatus);
}
