// What the layer tells a trace writer through its hooks: a handle for every
// object it made, and nothing for a creation it refused, since a null handle
// kept under an object's name would name every later call on an invalid one.
#include "linux/internal/trace_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform.h"

namespace {

std::vector<HANDLE> g_named;

bool NeverWrap() { return false; }
void Named(HANDLE handle, const char*, LPCWSTR) { g_named.push_back(handle); }
void Ignore(HANDLE) {}

// Points the layer at recorders of the test's own for the test's scope.
class RecordedNames {
  public:
    RecordedNames() {
        hooks_.outsideRecordedCall = NeverWrap;
        hooks_.named = Named;
        hooks_.closing = Ignore;
        trace::g_layerHooks = &hooks_;
    }
    ~RecordedNames() {
        trace::g_layerHooks = nullptr;
        g_named.clear();
    }
    RecordedNames(const RecordedNames&) = delete;
    RecordedNames& operator=(const RecordedNames&) = delete;

  private:
    trace::LayerHooks hooks_{};
};

TEST(TraceHooks, ACreationRefusedForAFullTableNamesNoHandle) {
    ASSERT_EQ(trace::g_layerHooks, nullptr) << "the tests run untraced";
    const RecordedNames recorded;
    std::vector<HANDLE> open;
    for (HANDLE event; (event = CreateEventW(nullptr, TRUE, FALSE, nullptr)) != nullptr;) {
        open.push_back(event);
    }
    ASSERT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    const std::vector<HANDLE> named = g_named;
    for (HANDLE event : open) CloseHandle(event);
    EXPECT_EQ(std::count(named.begin(), named.end(), nullptr), 0);
    EXPECT_EQ(named.size(), open.size());
}

}  // namespace
