#include "standard_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "linux/internal/pre_main.h"

namespace {

// A program started with a standard descriptor closed (`prog >&-`) would give
// that number to the first file it opens, a named object's file or its
// directory among them, and then write its output into it. So before any other
// constructor runs, each closed one is taken by /dev/null opened the other way
// round (for reading in place of an output), on which every use fails with
// EBADF as it would have on the closed descriptor; programs it starts still
// find it closed.
[[gnu::constructor(linux_layer::pre_main::kProcessSettings)]] void HoldClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, which is this one: those below are open.
        open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    }
}

// A write beyond the file size limit (ulimit -f) would otherwise end the
// program with SIGXFSZ before it could say that its output or trace was lost;
// ignored, the write fails with EFBIG and is reported as any failed write is.
// A disposition the user chose is kept.
[[gnu::constructor(linux_layer::pre_main::kProcessSettings)]] void
LetWritesBeyondTheSizeLimitFail() {
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        signal(SIGXFSZ, SIG_IGN);
    }
}

}  // namespace

// Line buffering makes each "\n" reach a pipe at once; std::cout writes through
// stdout, so this covers it too. The buffer is static so that the first line,
// usually printed by a worker thread, does not make that thread allocate, and
// so set up a malloc arena of its own.
void PrepareStandardOutput() {
    static char s_buffer[BUFSIZ];
    std::setvbuf(stdout, s_buffer, _IOLBF, sizeof s_buffer);
}
