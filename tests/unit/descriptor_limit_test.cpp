// Every named handle keeps a descriptor open: under the usual soft limit of
// 1024 a process still holds thousands of named objects, and a child it
// starts after that gets the usual limit back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform.h"

namespace {

constexpr rlim_t kUsualSoftLimit = 1024;
constexpr int kObjects = 10'000;

rlim_t SoftLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// The exit status of a fork child that runs `body`.
template <typename Body>
int InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Under the usual soft limit: makes kObjects named events and keeps them
// open, then starts a child that reports its own soft limit.
int ManyObjects() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = kUsualSoftLimit;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    std::vector<HANDLE> events;
    for (int i = 0; i < kObjects; ++i) {
        const std::wstring name = L"descriptor-limit-" + std::to_wstring(i);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        if (event == nullptr) {
            std::fprintf(stderr, "named object %d refused: error %lu\n", i,
                         static_cast<unsigned long>(GetLastError()));
            return 11;
        }
        events.push_back(event);
    }
    const int child = InChild([] { return SoftLimit() == kUsualSoftLimit ? 0 : 12; });
    for (HANDLE event : events) CloseHandle(event);
    return child;
}

TEST(DescriptorLimit, ThousandsOfNamedObjectsUnderTheUsualSoftLimitAndChildrenGetItBack) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < static_cast<rlim_t>(kObjects) + 100) {
        GTEST_SKIP() << "the hard limit, " << limit.rlim_max << ", allows fewer descriptors";
    }
    // 10: the soft limit could not be set; 11: an object was refused; 12: the
    // child did not get the usual limit back.
    EXPECT_EQ(InChild(ManyObjects), 0);
}

}  // namespace
