#include "standard_output.h"

#include <cstdio>

// Line buffering makes each "\n" reach a pipe at once; std::cout writes through
// stdout, so this covers it too. The buffer is static so that the first line,
// usually printed by a worker thread, does not make that thread allocate, and
// so set up a malloc arena of its own.
void PrepareStandardOutput() {
    static char s_buffer[BUFSIZ];
    std::setvbuf(stdout, s_buffer, _IOLBF, sizeof s_buffer);
}
