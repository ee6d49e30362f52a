// A file size limit (ulimit -f) makes writes beyond it fail; the programs
// report that as any other failed write, with their lines and statuses, never
// ending by the signal the limit sends by default.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "private_namespace.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Program;
using testing_support::RunToEnd;

// Runs `program` under a file size limit of `bytes`, with its standard output
// written to `file` when one is given.
testing_support::ChildOutcome RunLimited(const std::string& program, int bytes,
                                         const std::string& file = "") {
    const std::string limit = "--fsize=" + std::to_string(bytes) + ":" + std::to_string(bytes);
    if (file.empty()) return RunToEnd("/usr/bin/prlimit", {limit, Program(program)});
    return RunToEnd("/bin/sh", {"-c", "exec /usr/bin/prlimit " + limit + " \"$0\" >\"$1\"",
                                Program(program), file});
}

TEST(SizeLimit, ATraceBeyondItIsReportedLostAndTheRunGoesOn) {
    const testing_support::PrivateNamespace space;
    const fs::path traces = fs::path(space.Path()).parent_path() / "traces";
    fs::create_directory(traces);
    setenv("SYNC_DEMOS_TRACE", traces.c_str(), 1);
    const auto outcome = RunLimited("critical_section_demo", 4096);
    unsetenv("SYNC_DEMOS_TRACE");
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitStatus, 0);
    // Every line, in whichever order the workers took turns.
    EXPECT_EQ(testing_support::Lines(outcome.out).size(),
              testing_support::Lines(RunToEnd(Program("critical_section_demo")).out).size());
    EXPECT_EQ(
        outcome.err.rfind("critical_section_demo: cannot write the trace \"" + traces.string(), 0),
        0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("\": File too large\n"), std::string::npos) << outcome.err;
}

TEST(SizeLimit, OutputToAFileBeyondItIsReportedLost) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file of its own before the program "
                    "starts, which a limit of 0 ends with SIGXFSZ";
#endif
    const testing_support::PrivateNamespace space;
    const std::string file = fs::path(space.Path()).parent_path() / "output";
    const auto outcome = RunLimited("critical_section_demo", 0, file);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitStatus, 3);
    EXPECT_EQ(outcome.err,
              "critical_section_demo: output was lost: writing to standard output failed (File too "
              "large)\n");
}

// An object's file cannot reach its size: the program says which object and
// why, leaves no file too short to use, and a later copy without the limit
// makes the object as usual.
TEST(SizeLimit, AnObjectBeyondItIsRefusedAndLeavesNoFile) {
    const struct {
        const char* program;
        const char* object;  // as the line names it
        const char* file;
    } rows[] = {
        {"mutex_instance_demo", "mutex \"MyAppMutex\"", "MyAppMutex"},
        {"semaphore_instance_demo", "semaphore \"MyAppSemaphore\"", "MyAppSemaphore"},
        {"event_signal_demo", "event \"TestEventA\"", "TestEventA"},
        {"event_lock_demo", "event \"EventA\"", "EventA"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        const testing_support::PrivateNamespace space;
        // Below the smallest object's file, an event's 72 bytes.
        const auto outcome = RunLimited(row.program, 32);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, std::string(row.program) + ": cannot create the " + row.object +
                                   ": cannot size " + space.Path() + "/" + row.file +
                                   ": File too large\n");
        EXPECT_FALSE(fs::exists(space.Path() + "/" + row.file));
        EXPECT_EQ(RunToEnd(Program(row.program)).exitStatus, 0);
    }
}

}  // namespace
