// A named object's file damaged while in use ends the process with one whole
// line naming the object: cut short under several threads that fault at the
// same moment, or written over under a sleeper, which looks at what it sleeps
// on after each slice.
#include "linux/internal/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "error_report.h"
#include "private_namespace.h"
#include "probe.h"
#include "thread_state.h"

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

// Writes `byte` over the file from `offset` to its end.
void Overwrite(const std::string& file, std::size_t offset, char byte) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out << std::string(size - offset, byte);
}

TEST(DamagedObject, ASleeperOnAnEventWrittenOverEndsNamingIt) {
    const struct {
        const char* what;
        const char* manualReset;
        std::size_t
            offset;  // the header's marks fill the first 64 bytes, the event's state follows
        char byte;
        const char* reason;
    } rows[] = {
        {"auto reset, written over", "0", 0, '\xff', "its file was overwritten while in use"},
        {"manual reset, zeroed", "1", 0, '\0', "its file was overwritten while in use"},
        // A mode that is neither.
        {"state written over", "0", 64, '\xff', "its state was overwritten while in use"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const testing_support::PrivateNamespace space;
        testing_support::Probe probe;
        ASSERT_EQ(probe.Ask(std::string("event Damaged ") + row.manualReset + " 0"),
                  "ok 0 created");
        auto answer = probe.Send("wait 0 60000");
        // Asleep before the file changes, though either order must end so.
        EXPECT_GE(testing_support::WaitUntilAsleep(probe.Pid(), probe.Pid()), 0);
        Overwrite(space.Path() + "/Damaged", row.offset, row.byte);
        EXPECT_EQ(answer.get(), "") << "no answer from a wait on a damaged object";
        const auto outcome = probe.Quit();
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.err, "object_probe: the named object in " + space.Path() +
                                   "/Damaged cannot be used: " + row.reason + "\n");
    }
}

// What the holder's own user may do to a named object's file between two of
// the holder's calls. Whatever the holder does next, a wait that needs no
// sleep, a close or its process's end, it says so and ends with status 2,
// never going on as if nothing had happened.
struct Interference {
    const char* what;
    const char* open;  // the probe's command that opens the object "Used"
    void (*apply)(const std::string& space);
    const char* then;    // the probe's command; "" for the end of its input
    const char* answer;  // what it answers before the line; "" for nothing
    const char* reason;
};

const Interference kInterferences[] = {
    // Read as signalled, which a wait of 0 ms takes at once.
    {"manual reset written over, waited for", "event Used 1 0",
     [](const std::string& space) { Overwrite(space + "/Used", 0, '\xff'); }, "wait 0 0", "",
     "its file was overwritten while in use"},
    {"auto reset written over, waited for", "event Used 0 0",
     [](const std::string& space) { Overwrite(space + "/Used", 0, '\xff'); }, "wait 0 0", "",
     "its file was overwritten while in use"},
    {"written over, at exit", "event Used 1 0",
     [](const std::string& space) { Overwrite(space + "/Used", 0, '\xff'); }, "exit", "exiting",
     "its file was overwritten while in use"},
    {"removed, closed", "event Used 1 1",
     [](const std::string& space) { std::filesystem::remove(space + "/Used"); }, "close 0", "",
     "its file was removed while in use"},
    {"mutex removed, closed", "mutex Used 1",
     [](const std::string& space) { std::filesystem::remove(space + "/Used"); }, "close 0", "",
     "its file was removed while in use"},
    {"semaphore removed, at exit", "semaphore Used 1 1",
     [](const std::string& space) { std::filesystem::remove(space + "/Used"); }, "exit", "exiting",
     "its file was removed while in use"},
    {"namespace removed, at the end of input", "semaphore Used 1 1",
     [](const std::string& space) { std::filesystem::remove_all(space); }, "", "",
     "its file was removed while in use"},
    {"moved away and copied back, closed", "mutex Used 0",
     [](const std::string& space) {
         std::filesystem::rename(space + "/Used", space + "/Used-moved");
         std::filesystem::copy_file(space + "/Used-moved", space + "/Used");
     },
     "close 0", "", "its file was removed while in use"},
    {"namespace moved away, at exit", "event Used 1 1",
     [](const std::string& space) { std::filesystem::rename(space, space + "-moved"); }, "exit",
     "exiting", "its file was removed while in use"},
};

TEST(DamagedObject, IsToldAtTheLatestWhenTheProcessLetsGoOfIt) {
    for (const Interference& row : kInterferences) {
        SCOPED_TRACE(row.what);
        const testing_support::PrivateNamespace space;
        testing_support::Probe probe;
        ASSERT_EQ(probe.Ask(row.open), "ok 0 created");
        row.apply(space.Path());
        if (*row.then != '\0') {
            EXPECT_EQ(probe.Ask(row.then, std::chrono::seconds(5)), row.answer);
        }
        const auto outcome = probe.Quit();
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.err, "object_probe: the named object in " + space.Path() +
                                   "/Used cannot be used: " + row.reason + "\n");
        std::filesystem::remove_all(space.Path() + "-moved");
    }
}

}  // namespace
