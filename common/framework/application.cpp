#include "framework/application.h"

#include <atomic>

#include "standard_output.h"

namespace {
// Constant-initialised, so it is zero before any global constructor runs.
constinit std::atomic<int> g_applicationObjects{0};
}  // namespace

ApplicationObject::ApplicationObject() { g_applicationObjects.fetch_add(1); }

ApplicationObject::~ApplicationObject() { g_applicationObjects.fetch_sub(1); }

BOOL InitFramework(HINSTANCE, HINSTANCE, LPWSTR, int) {
    if (g_applicationObjects.load() != 1) return FALSE;
    PrepareStandardOutput();
    return TRUE;
}
