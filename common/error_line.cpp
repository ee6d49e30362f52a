/*
 * Assembles the line in a string first, so a single fwrite and flush send it.
 */
#include "error_line.h"

#include <cstdio>

#include "error_report.h"
#include "platform.h"

void ReportErrorLine(const std::string& message) {
    const std::string line = ProgramName() + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
