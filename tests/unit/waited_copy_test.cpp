// A copy of the semaphore instance program that had to wait: three copies hold
// the semaphore's units, a fourth starts, and one holder is killed during the
// fourth's tenth of a second, so the fourth captures after sleeping in the
// layer's wait, which looks for gone holders as it sleeps. Its key wait must
// still answer Ctrl+Z, Ctrl+C and SIGTERM as a copy that never waited does,
// giving the terminal back: nothing the wait left behind may take those
// signals.
//
// The copies use the program's own object name, so the test gives them a
// namespace directory of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "child_process.h"
#include "private_namespace.h"
#include "probe_commands.h"
#include "programs.h"
#include "pseudo_terminal.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildOutcome;
using testing_support::ChildProcess;
using testing_support::Ending;
using testing_support::Program;
using testing_support::PseudoTerminal;
using testing_support::RowName;

constexpr char kCaptured[] = "Captured the lock, press a key to exit";
constexpr auto kTimeout = 10s;

class CopyThatWaited : public testing::TestWithParam<Ending> {};

TEST_P(CopyThatWaited, StillAnswersItsKeyWaitsSignalsAndGivesTheTerminalBack) {
    const testing_support::PrivateNamespace space;
    const Ending& row = GetParam();
    const std::string program = Program("semaphore_instance_demo");
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    std::unique_ptr<ChildProcess> second;
    for (int attempt = 0; attempt < 10 && !second; ++attempt) {
        std::array<std::unique_ptr<ChildProcess>, 3> holders;
        for (auto& holder : holders) {
            holder = std::make_unique<ChildProcess>(program);
            ASSERT_EQ(holder->NextLine(kTimeout), kCaptured) << holder->Finish(kTimeout).err;
        }
        auto copy = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, terminal);
        // Asleep in the kernel: the copy is waiting on the holders.
        const bool waiting = testing_support::WaitUntilAsleep(copy->Pid(), copy->Pid()) >= 0;
        holders[0]->Signal(SIGKILL);
        holders[0]->Finish(kTimeout);
        if (copy->NextLine(kTimeout) == kCaptured && waiting) second = std::move(copy);
        for (std::size_t i = 1; i < holders.size(); ++i) {
            holders[i]->CloseInput();
            holders[i]->Finish(kTimeout);
        }
    }
    ASSERT_TRUE(second) << "no copy captured after waiting";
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
