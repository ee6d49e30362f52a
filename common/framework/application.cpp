#include "framework/application.h"

#include <atomic>
#include <cstdio>

namespace {
// Constant-initialised, so it is zero before any global constructor runs.
constinit std::atomic<int> g_applicationObjects{0};
}  // namespace

ApplicationObject::ApplicationObject() { g_applicationObjects.fetch_add(1); }

ApplicationObject::~ApplicationObject() { g_applicationObjects.fetch_sub(1); }

BOOL InitFramework(HINSTANCE, HINSTANCE, LPWSTR, int) {
    if (g_applicationObjects.load() != 1) return FALSE;
    // Line buffering makes each "\n" reach a pipe at once without a flush in the
    // programs; std::cout writes through stdout, so this covers it too.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return TRUE;
}
