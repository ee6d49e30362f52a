// The lines the frame writes on standard error begin with the program's name
// and say why: here, for workers the system would not start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "private_namespace.h"
#include "probe.h"
#include "programs.h"

namespace {

using testing_support::Program;
using testing_support::RunToEnd;

// Expected both when the system really refuses a thread and in the EAGAIN row below, so the two
// ways of failing must give the same text.
const std::string kNoThreads =
    "the system's limit on threads was reached, or memory for another thread ran out "
    "(Resource temporarily unavailable)";

// Runs programs as a user (another one when the tests run as root, whom the
// kernel holds to no process limit and who owns every directory on the way),
// with directories of that user's own under /tmp, which the user may pass.
class AsAUser {
  public:
    AsAUser() {
        char directory[] = "/tmp/as-a-user-XXXXXX";
        EXPECT_NE(mkdtemp(directory), nullptr);
        directory_ = directory;
        chmod(directory, 0755);
        if (geteuid() == 0) {
            launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
    }
    ~AsAUser() { std::filesystem::remove_all(directory_); }
    AsAUser(const AsAUser&) = delete;
    AsAUser& operator=(const AsAUser&) = delete;

    // A directory of the user's own, closed to others.
    std::string Own(const std::string& name) const {
        const std::string path = directory_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        if (geteuid() == 0) {
            EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
        }
        return path;
    }

    // Why the user cannot run the build's programs, or "": a build below a
    // directory closed to others (a clone in a mktemp -d directory) is out of
    // the other user's reach.
    std::string CannotRunTheBuild() const {
        if (launcher_.empty()) return "";
        const std::string program = Program("critical_section_demo");
        if (Run({"/usr/bin/test", "-x", program}).exitStatus == 0) return "";
        return "user 65534 cannot reach " + program +
               " (a directory on the way is closed to others)";
    }

    testing_support::ChildOutcome Run(const std::vector<std::string>& command) const {
        std::vector<std::string> whole = launcher_;
        whole.insert(whole.end(), command.begin(), command.end());
        return RunToEnd(whole.front(), std::vector<std::string>(whole.begin() + 1, whole.end()));
    }

  private:
    std::string directory_;
    std::vector<std::string> launcher_;
};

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

// The workers started before the one the system refuses may still run, so the
// program ends at once; what it holds is let go of as at any end all the same:
// its named objects' files are removed and its trace is closed.
TEST(WorkerStart, AWorkerThatCannotStartLeavesNoObjectBehindAndTheTraceClosed) {
    const AsAUser user;
    if (const std::string why = user.CannotRunTheBuild(); !why.empty()) GTEST_SKIP() << why;
    const testing_support::PrivateNamespace placed(user.Own("space"));
    const std::string traces = user.Own("traces");
    setenv("SYNC_DEMOS_TRACE", traces.c_str(), 1);
    for (const char* program : {"critical_section_demo", "event_signal_demo", "event_lock_demo"}) {
        SCOPED_TRACE(program);
        // No thread at all for a user who runs a process already.
        const auto outcome = user.Run({"/usr/bin/prlimit", "--nproc=1", Program(program)});
        EXPECT_EQ(outcome.exitStatus, 2) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        const std::string start = std::string(program) + ": cannot start the worker \"";
        EXPECT_EQ(outcome.err.substr(0, start.size()), start) << outcome.err;
        EXPECT_NE(outcome.err.find("\": " + kNoThreads + "\n"), std::string::npos) << outcome.err;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(placed.Path())) {
            left.push_back(entry.path().filename());
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        std::vector<std::filesystem::path> written;
        for (const auto& entry : std::filesystem::directory_iterator(traces)) {
            written.push_back(entry.path());
        }
        ASSERT_EQ(written.size(), 1u);
        std::ifstream in(written[0]);
        const std::string trace{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(trace.substr(0, 2), "[\n");
        EXPECT_TRUE(trace.size() > 4 && trace.substr(trace.size() - 4) == "}\n]\n") << trace;
        std::filesystem::remove(written[0]);
    }
    unsetenv("SYNC_DEMOS_TRACE");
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
    // As another user when root: the directories on the way are then someone
    // else's.
    const AsAUser user;
    if (const std::string why = user.CannotRunTheBuild(); !why.empty()) GTEST_SKIP() << why;
    const testing_support::PrivateNamespace placed(user.Own("space"));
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
            const auto outcome = user.Run(
                {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), Program(row.program)});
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
