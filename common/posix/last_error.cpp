#include "posix/last_error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "posix/wide_text.h"

namespace {

struct LastError {
    DWORD code = ERROR_SUCCESS;
    std::string detail;
};

thread_local LastError t_lastError;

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
        default:
            return "the system call failed";
    }
}

}  // namespace

DWORD GetLastError() { return t_lastError.code; }

void SetLastError(DWORD code) {
    t_lastError.code = code;
    t_lastError.detail.clear();
}

namespace posix {

void SetLastErrorDetail(DWORD code, std::string detail) {
    t_lastError.code = code;
    t_lastError.detail = std::move(detail);
}

void SetLastErrorFromErrno(int error, const char* action, const std::string& object) {
    SetLastErrorDetail(ErrorCodeFromErrno(error),
                       std::string(action) + " " + object + ": " + std::strerror(error));
}

std::string LastErrorDetail() { return t_lastError.detail; }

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
    if (!t_lastError.detail.empty()) return t_lastError.detail;
    return Meaning(t_lastError.code);
}

std::string TextForReport(LPCWSTR text) {
    std::string report;
    for (; *text != L'\0'; ++text) {
        report += posix::Utf8FromWide(std::wstring_view(text, 1)).value_or("\xEF\xBF\xBD");
    }
    return report;
}
