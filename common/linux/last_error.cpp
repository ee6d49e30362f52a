#include "linux/last_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "linux/internal/error_detail.h"

namespace {

// Trivially destructible on purpose: a thread's thread_local objects are
// destroyed before the globals, and global destructors close handles, which
// may set the last error.
struct LastError {
    DWORD code;
    char detail[512];
};

thread_local LastError t_lastError{ERROR_SUCCESS, {}};

void StoreDetail(std::string_view detail) {
    const std::size_t length = std::min(detail.size(), sizeof t_lastError.detail - 1);
    detail.copy(t_lastError.detail, length);
    t_lastError.detail[length] = '\0';
}

}  // namespace

DWORD GetLastError() { return t_lastError.code; }

void SetLastError(DWORD code) {
    t_lastError.code = code;
    // Empties the text too, or an earlier failure's detail would seem to explain this code.
    t_lastError.detail[0] = '\0';
}

namespace linux_layer {

void SetLastErrorDetail(DWORD code, std::string_view detail) {
    t_lastError.code = code;
    StoreDetail(detail);
}

// `error` is passed by value, so building the message cannot disturb it even if a call on the way
// changes errno.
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
        // The process's or the system's limit on descriptors, not an object
        // with as many holders as it can record (ERROR_TOO_MANY_OPEN_FILES),
        // which an instance-limit copy takes for a refusal.
        case EMFILE:
        case ENFILE:
            return ERROR_NO_SYSTEM_RESOURCES;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

}  // namespace linux_layer
