// The lines the frame writes on standard error begin with the program's name
// and say why: here, for workers the system would not start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::Program;
using testing_support::RunToEnd;

// Expected both when the system really refuses a thread and in the EAGAIN row below, so the two
// ways of failing must give the same text.
const std::string kNoThreads =
    "the system's limit on threads was reached, or memory for another thread ran out "
    "(Resource temporarily unavailable)";

// prlimit sets the limit, 2^48 bytes soft and hard, and then becomes the demo, so this test's own
// process keeps its limits. The empty output shows that no worker printed before the failure was
// reported.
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
        // The error travels as decimal text in the environment the child inherits. The last
        // argument replaces an earlier value; with 0 there, the rows after the first would still
        // carry EAGAIN.
        setenv("THREAD_START_ERROR", std::to_string(row.error).c_str(), 1);
        const auto outcome = RunToEnd(THREAD_REFUSAL);
        EXPECT_EQ(outcome.exitStatus, 2) << row.error;
        EXPECT_EQ(outcome.out, "") << row.error;
        EXPECT_EQ(outcome.err,
                  "thread_refusal: cannot start the worker \"AAA\": " + row.reason + "\n");
    }
    // The variable belongs to the whole test process, so children started by later tests would
    // inherit it too.
    unsetenv("THREAD_START_ERROR");
}

TEST(ErrorLines, NameTheProgramByTheNameItWasStartedUnder) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char directory[] = "/tmp/program-name-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string link = std::string(directory) + "/renamed copy";
    std::filesystem::create_symlink(THREAD_REFUSAL, link);
    setenv("THREAD_START_ERROR", std::to_string(ENOMEM).c_str(), 1);
    const auto outcome = RunToEnd(link);
    unsetenv("THREAD_START_ERROR");
    // The link must last until the run is over; remove_all deletes the link itself and leaves the
    // program it points to.
    std::filesystem::remove_all(directory);
    EXPECT_EQ(outcome.err,
              "renamed copy: cannot start the worker \"AAA\": out of memory (Cannot allocate "
              "memory)\n");
}

}  // namespace
