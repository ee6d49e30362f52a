// The application object and framework start-up.
#pragma once

#include "platform.h"

// Exactly one per program, a global constructed after every other global, so
// that it exists from before the entry function runs until after it returns.
class ApplicationObject {
  public:
    ApplicationObject();
    ~ApplicationObject();
    ApplicationObject(const ApplicationObject&) = delete;
    ApplicationObject& operator=(const ApplicationObject&) = delete;
};

// Starts the framework: prepares standard output so that every line reaches it
// as soon as it is complete, also through a pipe. Returns nonzero on success and
// 0 when the program does not have exactly one ApplicationObject, which is the
// framework's one precondition. The arguments are accepted for the interface's
// sake and change nothing.
BOOL InitFramework(HINSTANCE instance, HINSTANCE previousInstance, LPWSTR commandLine,
                   int showCommand);
