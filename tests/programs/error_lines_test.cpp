// The lines the frame writes on standard error begin with the program's name
// and say why: here, for workers the system would not start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "private_namespace.h"
#include "probe.h"
#include "programs.h"

namespace {

using testing_support::Program;
using testing_support::RunToEnd;

const std::string kNoThreads =
    "the system's limit on threads was reached, or memory for another thread ran out "
    "(Resource temporarily unavailable)";

TEST(WorkerStart, AThreadTheSystemCannotMakeIsReportedWithWhy) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot run in the memory layout that a huge stack limit gives";
#endif
    // Every thread's stack is as large as the stack limit, and this one fits
    // no address space.
    const auto outcome = RunToEnd("/usr/bin/prlimit", {"--stack=281474976710656:281474976710656",
                                                       Program("critical_section_demo")});
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "critical_section_demo: cannot start the worker \"AAA\": " + kNoThreads + "\n");
}

TEST(WorkerStart, EachReasonTheSystemGivesIsSaid) {
    const struct {
        int error;
        std::string reason;
    } rows[] = {
        {EAGAIN, kNoThreads},
        {ENOMEM, "out of memory (Cannot allocate memory)"},
        {EINVAL, "the thread's procedure or stack size is not valid (Invalid argument)"},
        {EPERM, "no thread could be started (Operation not permitted)"},
    };
    for (const auto& row : rows) {
        setenv("THREAD_START_ERROR", std::to_string(row.error).c_str(), 1);
        const auto outcome = RunToEnd(THREAD_REFUSAL);
        EXPECT_EQ(outcome.exitStatus, 2) << row.error;
        EXPECT_EQ(outcome.out, "") << row.error;
        EXPECT_EQ(outcome.err,
                  "thread_refusal: cannot start the worker \"AAA\": " + row.reason + "\n");
    }
    unsetenv("THREAD_START_ERROR");
}

// Too few descriptors to walk to the namespace: the line gives that reason,
// never another user's ownership of a directory on the way, and an instance
// program does not take it for a refusal.
TEST(ErrorLines, ADescriptorLimitIsSaidAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer tests whether memory can be read through a
    // pipe of its own, and without one takes a sound object for a bad one.
    GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own";
#endif
    // As another user when root, as the user was: the directories on
    // the way are then someone else's. Under /tmp, which that user may pass.
    std::vector<std::string> launcher;
    char directory[] = "/tmp/descriptor-limit-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    chmod(directory, 0755);
    const std::string space = std::string(directory) + "/space";
    if (geteuid() == 0) {
        launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        ASSERT_EQ(mkdir(space.c_str(), 0700), 0);
        ASSERT_EQ(chown(space.c_str(), 65534, 65534), 0);
    }
    const testing_support::PrivateNamespace placed(space);
    const struct {
        const char* program;
        const char* object;
    } rows[] = {
        {"mutex_instance_demo", "mutex \"MyAppMutex\""},
        {"semaphore_instance_demo", "semaphore \"MyAppSemaphore\""},
        {"event_signal_demo", "event \"TestEventA\""},
    };
    for (const auto& row : rows) {
        // From too few for the program to load up to enough for its namespace.
        int said = 0;
        for (int limit = 3; limit < 16; ++limit) {
            SCOPED_TRACE(std::string(row.program) + " at " + std::to_string(limit));
            std::vector<std::string> command = launcher;
            command.insert(command.end(), {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit),
                                           Program(row.program)});
            const auto outcome = RunToEnd(
                command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
            if (outcome.err.find("error while loading shared libraries") != std::string::npos) {
                continue;
            }
            if (outcome.exitStatus == 0 && outcome.err.empty()) break;
            ++said;
            EXPECT_EQ(outcome.exitStatus, 2);
            EXPECT_EQ(outcome.out, "");
            const std::string start =
                std::string(row.program) + ": cannot create the " + row.object + ": cannot open ";
            EXPECT_EQ(outcome.err.substr(0, start.size()), start) << outcome.err;
            const std::string end = ": Too many open files\n";
            EXPECT_TRUE(outcome.err.size() > end.size() &&
                        outcome.err.substr(outcome.err.size() - end.size()) == end)
                << outcome.err;
        }
        EXPECT_GE(said, 2) << row.program;
    }
    std::filesystem::remove_all(directory);
}

// What the environment names goes into a line as named_objects shows it:
// escape sequences and bells never reach the terminal, and a newline never
// splits the one line.
TEST(ErrorLines, ShowTheEnvironmentsTextEscaped) {
    char directory[] = "/tmp/escaped-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string raw = "\x1b]0;title\x07\n\x1b[2J\xff";
    const std::string shown = "\\x1b]0;title\\x07\\x0a\\x1b[2J\\xff";
    const std::string open = std::string(directory) + "/open" + raw;
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    chmod(open.c_str(), 0777);
    const std::string space = std::string(directory) + "/space" + raw;
    const struct {
        const char* what;
        const char* variable;
        std::string value;
        std::string line;
    } rows[] = {
        {"a relative namespace", "SYNC_DEMOS_NAMESPACE", "relative" + raw,
         "SYNC_DEMOS_NAMESPACE is \"relative" + shown + "\", which is not an absolute path"},
        {"a namespace open to others", "SYNC_DEMOS_NAMESPACE", open,
         std::string(directory) + "/open" + shown + " is open to other users"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        setenv(row.variable, row.value.c_str(), 1);
        const auto outcome = RunToEnd(Program("mutex_instance_demo"));
        unsetenv(row.variable);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.err, "mutex_instance_demo: cannot create the mutex \"MyAppMutex\": " +
                                   row.line + "\n");
    }
    {
        SCOPED_TRACE("a trace directory that is missing");
        const testing_support::PrivateNamespace placed(space);
        setenv("SYNC_DEMOS_TRACE", (std::string(directory) + "/traces" + raw).c_str(), 1);
        const auto outcome = RunToEnd(Program("event_signal_demo"));
        unsetenv("SYNC_DEMOS_TRACE");
        EXPECT_EQ(outcome.exitStatus, 0);
        const std::string start = "event_signal_demo: cannot write the trace \"" +
                                  std::string(directory) + "/traces" + shown +
                                  "/event_signal_demo-";
        EXPECT_EQ(outcome.err.substr(0, start.size()), start) << outcome.err;
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    }
    {
        SCOPED_TRACE("a damaged object's file");
        const testing_support::PrivateNamespace placed(space);
        testing_support::Probe probe;
        ASSERT_EQ(probe.Ask("event Cut 1 0"), "ok 0 created");
        ASSERT_EQ(truncate((space + "/Cut").c_str(), 0), 0);
        EXPECT_EQ(probe.Ask("wait 0 0"), "");
        const auto outcome = probe.Quit();
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.err, "object_probe: the named object in " + std::string(directory) +
                                   "/space" + shown +
                                   "/Cut cannot be used: its file was cut short while in use\n");
    }
    std::filesystem::remove_all(directory);
}

TEST(ErrorLines, NameTheProgramByTheNameItWasStartedUnder) {
    char directory[] = "/tmp/program-name-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/renamed copy";
    std::filesystem::create_symlink(THREAD_REFUSAL, link);
    setenv("THREAD_START_ERROR", std::to_string(ENOMEM).c_str(), 1);
    const auto outcome = RunToEnd(link);
    unsetenv("THREAD_START_ERROR");
    std::filesystem::remove_all(directory);
    EXPECT_EQ(outcome.err,
              "renamed copy: cannot start the worker \"AAA\": out of memory (Cannot allocate "
              "memory)\n");
}

}  // namespace
