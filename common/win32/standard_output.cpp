#include "standard_output.h"

#include <cstdio>

// This runtime reads _IOLBF as full buffering, which would hold every line back
// until the buffer fills or the program ends. Unbuffered, each insertion is
// written as it is made.
void PrepareStandardOutput() { std::setvbuf(stdout, nullptr, _IONBF, 0); }
