/*
 * Supplies the text for a program's error reports: a description of the last error, a wide string
 * as UTF-8, and the program's name. The description prefers the detail the layer recorded and
 * falls back on a fixed phrase chosen by the error code.
 */
#include "error_report.h"

#include "linux/internal/error_detail.h"
#include "linux/internal/printable_text.h"
#include "linux/internal/program_name.h"
#include "linux/internal/wide_text.h"

namespace {

// Every result is a string literal, so the pointer never expires. A code without a case, such as
// ERROR_GEN_FAILURE (31), gets the default phrase.
const char* Meaning(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return "no error";
        case ERROR_ACCESS_DENIED:
            return "access is denied";
        case ERROR_INVALID_HANDLE:
            return "the handle is invalid";
        case ERROR_NOT_ENOUGH_MEMORY:
            return "not enough memory";
        case ERROR_DISK_FULL:
            return "no space left";
        case ERROR_INVALID_PARAMETER:
            return "the parameter is incorrect";
        case ERROR_INVALID_NAME:
            return "the name is not valid";
        case ERROR_ALREADY_EXISTS:
            return "the object already exists";
        case ERROR_FILENAME_EXCED_RANGE:
            return "the name is too long";
        case ERROR_NOT_OWNER:
            return "the caller does not own the mutex";
        case ERROR_TOO_MANY_POSTS:
            return "the semaphore is already at its maximum count";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "too many objects are open";
        case ERROR_BAD_ENVIRONMENT:
            return "the environment is incorrect";
        case ERROR_NO_SYSTEM_RESOURCES:
            return "not enough system resources";
        case ERROR_TIMEOUT:
            return "the operation timed out";
        default:
            return "the system call failed";
    }
}

}  // namespace

std::string DescribeLastError() {
    const std::string detail = linux_layer::LastErrorDetail();
    // The detail, where the layer recorded one, already says what failed and
    // why; what it holds of the environment (a namespace's path) is shown,
    // never obeyed, and cannot break the line.
    if (!detail.empty()) return linux_layer::PrintableText(detail);
    return Meaning(GetLastError());
}

// `text` must be non-null and end in L'\0'; an empty string gives an empty report.
std::string TextForReport(LPCWSTR text) {
    std::string report;
    for (; *text != L'\0'; ++text) {
        // Converting one wchar_t at a time confines a failure to that character: if the second of
        // three cannot be converted, U+FFFD (bytes EF BF BD) replaces it and the other two remain.
        report += linux_layer::Utf8FromWide(std::wstring_view(text, 1)).value_or("\xEF\xBF\xBD");
    }
    return report;
}

// Without the qualifier this would call itself.
std::string ProgramName() { return linux_layer::ProgramName(); }
