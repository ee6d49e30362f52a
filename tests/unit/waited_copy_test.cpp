// A copy of the mutex instance program that had to wait: the first copy holds
// the mutex, the second starts, and the first is killed during the second's
// tenth of a second, so the second captures with the layer's watch on the
// first copy already set up. Its key wait must still answer Ctrl+Z, Ctrl+C and
// SIGTERM as a copy that never waited does, giving the terminal back.
//
// The copies use the program's own name, so the test gives them a private
// /dev/shm in a mount namespace of its own; it is skipped where it cannot.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "programs.h"
#include "protocol_support.h"
#include "pseudo_terminal.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildOutcome;
using testing_support::ChildProcess;
using testing_support::Program;
using testing_support::PseudoTerminal;
using testing_support::RowName;

constexpr char kCaptured[] = "Captured the lock, press a key to exit";
constexpr auto kTimeout = 10s;

// A /dev/shm of this process and its children alone, or why there is none.
std::string PrivateSharedMemory() {
    static const std::string s_problem = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            return std::string("cannot mount a private /dev/shm");
        }
        return std::string();
    }();
    return s_problem;
}

std::size_t Threads(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

struct Ending {
    const char* name;
    const char* typed;
    int sent;
    int exitStatus;
    int signal;
};

void PrintTo(const Ending& row, std::ostream* out) { *out << row.name; }

class CopyThatWaited : public testing::TestWithParam<Ending> {};

TEST_P(CopyThatWaited, StillAnswersItsKeyWaitsSignalsAndGivesTheTerminalBack) {
    if (const std::string problem = PrivateSharedMemory(); !problem.empty())
        GTEST_SKIP() << problem;
    const Ending& row = GetParam();
    const std::string program = Program("mutex_instance_demo");
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    std::unique_ptr<ChildProcess> second;
    for (int attempt = 0; attempt < 10 && !second; ++attempt) {
        ChildProcess first(program);
        ASSERT_EQ(first.NextLine(kTimeout), kCaptured) << first.Finish(kTimeout).err;
        auto copy = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, terminal);
        // The watch's thread shows the copy is waiting on the first copy.
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (Threads(copy->Pid()) < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200us);
        }
        const bool watching = Threads(copy->Pid()) >= 2;
        first.Signal(SIGKILL);
        first.Finish(kTimeout);
        if (copy->NextLine(kTimeout) == kCaptured && watching) second = std::move(copy);
    }
    ASSERT_TRUE(second) << "no copy captured after waiting with the watch set up";
    ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
    if (row.typed != nullptr) terminal.Type(row.typed);
    if (row.sent != 0) second->Signal(row.sent);
    if (row.exitStatus == 0) {
        // Ctrl+Z: the copy takes up its wait again (its process group has no
        // parent in its session, so the system continues it at once).
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
        terminal.Type("x");
    }
    const ChildOutcome outcome = second->Finish(kTimeout);
    EXPECT_EQ(outcome.exitStatus, row.exitStatus) << outcome.err;
    EXPECT_EQ(outcome.signal, row.signal);
    EXPECT_TRUE(testing_support::SameSettings(terminal.Settings(), before));
}

INSTANTIATE_TEST_SUITE_P(Endings, CopyThatWaited,
                         testing::Values(Ending{"CtrlZThenKey", "\x1a", 0, 0, 0},
                                         Ending{"CtrlC", "\x03", 0, -1, SIGINT},
                                         Ending{"Terminate", nullptr, SIGTERM, -1, SIGTERM}),
                         RowName<Ending>);

}  // namespace
