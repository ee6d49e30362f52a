#include "standard_output.h"

#include <cstdio>

// Line buffering makes each "\n" reach a pipe at once; std::cout writes through
// stdout, so this covers it too.
void PrepareStandardOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }
