/*
 * Drives one child process by lines: a command goes to its standard input and the next unread line
 * of its output is taken as the answer, so answers match commands by order alone.
 */
#include "probe.h"

#include <signal.h>

namespace testing_support {

namespace {

std::vector<std::string> LauncherArguments(const std::vector<std::string>& launcher) {
    // Skips the program itself, so `launcher` must not be empty: {"setpriv", "-x"} gives {"-x",
    // OBJECT_PROBE}.
    std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
    arguments.push_back(OBJECT_PROBE);
    return arguments;
}

}  // namespace

Probe::Probe() : child_(OBJECT_PROBE) {}

Probe::Probe(const std::vector<std::string>& launcher)
    : child_(launcher.front(), LauncherArguments(launcher)) {}

std::string Probe::Ask(const std::string& command, std::chrono::milliseconds timeout) {
    child_.WriteInput(command + "\n");
    return child_.NextLine(timeout);
}

std::future<std::string> Probe::Send(const std::string& command,
                                     std::chrono::milliseconds timeout) {
    // Written here, so that what the test does next comes after the command.
    child_.WriteInput(command + "\n");
    // The reading thread uses child_, so this Probe must outlive it.
    return std::async(std::launch::async, [this, timeout] { return child_.NextLine(timeout); });
}

std::string Probe::AnswerWithin(std::future<std::string>& answer, std::chrono::milliseconds bound) {
    if (answer.wait_for(bound) == std::future_status::ready) return answer.get();
    Signal(SIGKILL);
    // The kill ends the probe's output, so the pending NextLine returns; waiting for it here
    // leaves no other thread using child_.
    answer.get();
    return "no answer within " + std::to_string(bound.count()) + " ms";
}

void Probe::Signal(int signal) const { kill(Pid(), signal); }

void Probe::Kill() {
    Signal(SIGKILL);
    child_.Finish();
}

ChildOutcome Probe::Quit() {
    child_.CloseInput();
    return child_.Finish();
}

}  // namespace testing_support
