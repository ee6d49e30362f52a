/*
 * Ends the process after a failed call, with the guard's message for a known mapping and otherwise
 * with a line on standard error and an abort.
 */
#include "linux/internal/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/internal/mapping_guard.h"

namespace linux_layer {

void FailFatally(const char* call, int error, const void* sharedState) {
    // Returns only if no guarded mapping holds the address.
    FailIfGuarded(sharedState, call, error);
    FailFatally(call, error);
}

void FailFatally(const char* call, int error) {
    const std::string line =
        std::string("sync layer: ") + call + " failed: " + std::strerror(error) + "\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

}  // namespace linux_layer
