// A named object's file cut short while several threads use its mapping: the
// process ends with one whole line naming the object, however many threads
// fault at the same moment.
#include "linux/internal/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "error_report.h"

namespace {

constexpr std::size_t kPages = 8;

// In a child made by fork: maps `file`, cuts it short, and has a thread per
// page touch its page at once. Never returns.
[[noreturn]] void FaultTogether(const std::string& file) {
    const auto size = kPages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1 || ftruncate(fd, static_cast<off_t>(size)) == -1) _exit(10);
    auto* mapping = static_cast<volatile char*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    if (mapping == MAP_FAILED) _exit(11);
    linux_layer::GuardMapping(const_cast<char*>(mapping), size, file);
    if (ftruncate(fd, 0) == -1) _exit(12);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t page = 0; page < kPages; ++page) {
        threads.emplace_back([&, page] {
            while (!go.load()) {
            }
            [[maybe_unused]] const char byte = mapping[page * (size / kPages)];
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    _exit(13);
}

TEST(MappingGuard, ThreadsFaultingTogetherGiveOneWholeLine) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer takes the fault in the mapping for its own";
#endif
    std::string directory = (std::filesystem::temp_directory_path() / "guard-XXXXXX").string();
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    const std::string file = directory + "/object";
    const std::string line = ProgramName() + ": the named object in " + file +
                             " cannot be used: its file was cut short while in use\n";
    for (int round = 0; round < 10; ++round) {
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            dup2(errors[1], STDERR_FILENO);
            FaultTogether(file);
        }
        close(errors[1]);
        std::string err;
        char buffer[4096];
        for (ssize_t got; (got = read(errors[0], buffer, sizeof buffer)) > 0;)
            err.append(buffer, static_cast<std::size_t>(got));
        close(errors[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << "round " << round;
        EXPECT_EQ(WEXITSTATUS(status), 2) << "round " << round;
        EXPECT_EQ(err, line) << "round " << round;
        unlink(file.c_str());
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
