// A program built on the frame whose workers can never start: pthread_create,
// replaced here for the whole program, fails with the error number in the
// environment variable THREAD_START_ERROR, as the system's does when it
// refuses a thread.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "program_frame.h"

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) noexcept {
    const char* error = std::getenv("THREAD_START_ERROR");
    return error != nullptr ? std::atoi(error) : EAGAIN;
}

namespace {

ApplicationObject g_application;

void Speak(void* argument) { PrintLabelLine(static_cast<const char*>(argument)); }

}  // namespace

int RunDemo() { return RunWorkers({{{Speak, "AAA"}, {Speak, "BBB"}, {Speak, "CCC"}}}, {0, 1, 2}); }
