// The one form of every line the frame and the framework objects write on
// standard error, as command-line tools write theirs:
//
//     event_signal_demo: cannot create the event "TestEventB": the name is in use by a mutex
#pragma once

#include <string>

// Writes "<program name>: <message>\n" to standard error in one write, the
// name as ProgramName gives it.
void ReportErrorLine(const std::string& message);
