/*
 * Keeps an error code and an optional sentence for each thread, and turns them into text for error
 * reports. Every setter writes both parts, so the sentence belongs to the current code. Failed
 * system calls come in as errno values, which are mapped to a code while the system's own wording
 * goes into the sentence. DescribeLastError prefers that sentence and falls back to a fixed
 * meaning of the code.
 */
#include "posix/last_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "posix/wide_text.h"

namespace {

// Trivially destructible on purpose: a thread's thread_local objects are
// destroyed before the globals, and global destructors close handles, which
// may set the last error.
struct LastError {
    DWORD code;
    char detail[512];
};

thread_local LastError t_lastError{ERROR_SUCCESS, {}};

void StoreDetail(const std::string& detail) {
    // One byte is held back for the terminator, which std::string::copy does not write: a 600-byte
    // detail keeps its first 511 bytes.
    const std::size_t length = std::min(detail.size(), sizeof t_lastError.detail - 1);
    detail.copy(t_lastError.detail, length);
    t_lastError.detail[length] = '\0';
}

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
        case ERROR_TIMEOUT:
            return "the operation timed out";
        default:
            // ERROR_GEN_FAILURE, the fallback of ErrorCodeFromErrno, has no case of its own and
            // ends up here.
            return "the system call failed";
    }
}

}  // namespace

DWORD GetLastError() { return t_lastError.code; }

void SetLastError(DWORD code) {
    t_lastError.code = code;
    // Without this, DescribeLastError would report an earlier failure's sentence for the new code.
    t_lastError.detail[0] = '\0';
}

namespace posix {

void SetLastErrorDetail(DWORD code, const std::string& detail) {
    t_lastError.code = code;
    StoreDetail(detail);
}

void SetLastErrorFromErrno(int error, const char* action, const std::string& object) {
    SetLastErrorDetail(ErrorCodeFromErrno(error),
                       std::string(action) + " " + object + ": " + std::strerror(error));
}

std::string LastErrorDetail() { return t_lastError.detail; }

// Several errno values share one code, so the exact cause survives only in the detail: EROFS and
// ENOTDIR both become ERROR_ACCESS_DENIED.
DWORD ErrorCodeFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
        case ENOTDIR:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace posix

std::string DescribeLastError() {
    // The detail, where the layer recorded one, already says what failed and why.
    if (t_lastError.detail[0] != '\0') return t_lastError.detail;
    return Meaning(t_lastError.code);
}

std::string TextForReport(LPCWSTR text) {
    std::string report;
    for (; *text != L'\0'; ++text) {
        // Converting one wchar_t at a time confines a failure to that value: the text around it is
        // kept, and only the bad value becomes the three bytes of U+FFFD.
        report += posix::Utf8FromWide(std::wstring_view(text, 1)).value_or("\xEF\xBF\xBD");
    }
    return report;
}

std::string ProgramName() {
    // The C library sets it from argv[0] before any constructor runs.
    if (*program_invocation_short_name != '\0') return program_invocation_short_name;
    std::error_code error;
    // With an error_code argument a failed read is reported through `error` instead of a
    // filesystem exception, and the fixed word below is used.
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("program") : file.filename().string();
}
