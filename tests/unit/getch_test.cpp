// _getch at a terminal (a pseudo-terminal whose keys the test types) and with
// standard input a pipe.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "pseudo_terminal.h"

namespace {

using testing_support::ChildOutcome;
using testing_support::ChildProcess;
using testing_support::PseudoTerminal;
using testing_support::SameSettings;

constexpr auto kTimeout = std::chrono::seconds(10);

template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// Each key is typed once the probe waits for it in single-key mode.
struct KeysCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> results;
};

void PrintTo(const KeysCase& row, std::ostream* out) { *out << row.name; }

class GetchKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(GetchKeys, ReturnsTheFirstByteOfEachKeyAndConsumesTheRest) {
    const KeysCase& row = GetParam();
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    ChildProcess probe(GETCH_PROBE, {std::to_string(row.keys.size())}, terminal);
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
        ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout)) << "key " << i;
        terminal.Type(row.keys[i]);
        EXPECT_EQ(probe.NextLine(kTimeout), row.results[i]) << "key " << i;
    }
    const ChildOutcome outcome = probe.Finish(kTimeout);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Nothing was echoed, and the handlers of the wait are gone.
    EXPECT_EQ(testing_support::Lines(outcome.out).back(), "signals as before") << outcome.out;
    EXPECT_TRUE(SameSettings(terminal.Settings(), before));
    EXPECT_EQ(terminal.UnreadInput(kTimeout), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, GetchKeys,
    testing::Values(KeysCase{"Letter", {"x"}, {"120"}},
                    KeysCase{"CtrlD", {"\x04", "q"}, {"4", "113"}},
                    KeysCase{"Escape", {"\x1b", "q"}, {"27", "113"}},
                    KeysCase{"AltLetter", {"\x1bx", "q"}, {"27", "113"}},
                    KeysCase{"ArrowUp", {"\x1b[A", "q"}, {"27", "113"}},
                    KeysCase{"ShiftArrow", {"\x1b[1;2A", "q"}, {"27", "113"}},
                    KeysCase{"F5", {"\x1b[15~", "q"}, {"27", "113"}},
                    KeysCase{"F1ByCursorKeys", {"\x1bOP", "q"}, {"27", "113"}},
                    KeysCase{"F1AtTheLinuxConsole", {"\x1b[[A", "q"}, {"27", "113"}},
                    KeysCase{"TwoByteLetter", {"\xc3\xa9", "q"}, {"195", "113"}},
                    KeysCase{"ThreeByteSign", {"\xe2\x82\xac", "q"}, {"226", "113"}},
                    KeysCase{"FourByteSymbol", {"\xf0\x9f\x98\x80", "q"}, {"240", "113"}}),
    RowName<KeysCase>);

// How a wait is ended by a signal: a typed key or one sent by another process.
struct SignalCase {
    const char* name;
    const char* typed;
    int sent;
    int expected;
};

void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }

class GetchSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(GetchSignals, EndTheProgramWithTheSignalAndTheSettingsRestored) {
    const SignalCase& row = GetParam();
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    ChildProcess probe(GETCH_PROBE, {"1"}, terminal);
    ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
    if (row.typed != nullptr) terminal.Type(row.typed);
    if (row.sent != 0) probe.Signal(row.sent);
    const ChildOutcome outcome = probe.Finish(kTimeout);
    EXPECT_EQ(outcome.signal, row.expected) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(SameSettings(terminal.Settings(), before));
}

INSTANTIATE_TEST_SUITE_P(Signals, GetchSignals,
                         testing::Values(SignalCase{"CtrlC", "\x03", 0, SIGINT},
                                         SignalCase{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                         SignalCase{"Terminate", nullptr, SIGTERM, SIGTERM},
                                         SignalCase{"HangUp", nullptr, SIGHUP, SIGHUP}),
                         RowName<SignalCase>);

// Signals that do not end the program leave the wait going.
TEST(GetchAtATerminal, WaitsOnThroughSignalsThatDoNotEndTheProgram) {
    const struct {
        const char* option;
        int signal;
    } rows[] = {{"ignore-term", SIGTERM}, {"usr1-interrupts", SIGUSR1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        PseudoTerminal terminal;
        ChildProcess probe(GETCH_PROBE, {"1", row.option}, terminal);
        ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
        probe.Signal(row.signal);
        // Still waiting for the key after the signal was dealt with.
        EXPECT_EQ(probe.NextLine(std::chrono::milliseconds(300)), "");
        terminal.Type("x");
        const ChildOutcome outcome = probe.Finish(kTimeout);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.out, "120\nsignals as before\n");
    }
}

// Ctrl+Z gives the terminal back in its own settings before the program stops,
// and the wait takes up single-key mode again once the program goes on. Here the
// probe's process group has no parent in its session, so the system lets it go
// on at once instead of stopping it; the way back into the wait is the same.
TEST(GetchAtATerminal, TakesUpTheWaitAgainAfterCtrlZ) {
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    ChildProcess probe(GETCH_PROBE, {"1"}, terminal);
    ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
    terminal.Type("\x1a");
    EXPECT_EQ(probe.NextLine(std::chrono::milliseconds(300)), "");
    ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
    terminal.Type("x");
    const ChildOutcome outcome = probe.Finish(kTimeout);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "120\nsignals as before\n");
    EXPECT_TRUE(SameSettings(terminal.Settings(), before));
}

TEST(GetchWithoutATerminal, ReadsOneByteAndReturnsAtTheEndOfInput) {
    const struct {
        const char* input;
        const char* count;
        const char* results;
    } rows[] = {{"", "1", "-1\n"}, {"ab", "3", "97\n98\n-1\n"}, {"\xc3\xa9", "1", "195\n"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        ChildProcess probe(GETCH_PROBE, {row.count});
        probe.WriteInput(row.input);
        probe.CloseInput();
        const ChildOutcome outcome = probe.Finish(kTimeout);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.out, std::string(row.results) + "signals as before\n");
    }
}

}  // namespace
