#include "linux/internal/program_name.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace linux_layer {

std::string ProgramName() {
    // The C library sets it from argv[0] before any constructor runs.
    if (*program_invocation_short_name != '\0') return program_invocation_short_name;
    std::error_code error;
    const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("program") : file.filename().string();
}

}  // namespace linux_layer
