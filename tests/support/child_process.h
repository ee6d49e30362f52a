// Runs a program as a separate process, the way a user runs it, and collects
// what it writes, when each line arrived, and how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pseudo_terminal.h"

namespace testing_support {

struct ChildOutcome {
    // The exit status, or -1 when a signal ended the process.
    int exitStatus = -1;
    // The signal that ended the process, or 0.
    int signal = 0;
    std::string out;
    std::string err;
    // Seconds from the start to each "\n" on standard output.
    std::vector<double> lineTimes;
    double seconds = 0;
    // Whether input written to the child was lost because it had closed its
    // standard input or ended (EPIPE).
    bool inputLost = false;
};

// Ways a program's standard output fails to take what it writes, each as a
// user would set it up.
enum class LostOutput {
    kClosed,                // prog >&-
    kInputAndOutputClosed,  // prog <&- >&-
    kDeviceFull,            // prog >/dev/full
    kReaderGone,            // a pipe whose reader has gone, SIGPIPE ignored
};

class ChildProcess {
  public:
    // Starts `program` with `arguments`. Its standard input is a pipe that stays
    // open until CloseInput, so a program that reads it waits until then.
    explicit ChildProcess(const std::string& program,
                          const std::vector<std::string>& arguments = {});
    // Starts `program` in a session of its own with `terminal` as its
    // controlling terminal, standard input and standard output; its standard
    // error is still a pipe. Keys are typed through the terminal.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const PseudoTerminal& terminal);
    // Starts `program` with its standard output lost as `lost` says; nothing
    // is read from it. Standard input is a pipe unless `lost` closes it.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 LostOutput lost);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // Writes to the child's standard input; when the child no longer reads
    // it, the outcome's inputLost says so rather than the test ending.
    void WriteInput(const std::string& text);
    void CloseInput();
    void Signal(int signal);

    // Collects output until standard output holds `text` or `timeout` passes;
    // returns whether it appeared.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    // The next line of standard output not returned before, without its "\n",
    // waiting up to `timeout` for it; empty when none came (or it was empty).
    std::string NextLine(std::chrono::milliseconds timeout);

    // Collects everything until the process ends (killing it with SIGKILL after
    // `timeout`, which the outcome then shows) and returns how it went.
    ChildOutcome Finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const PseudoTerminal* terminal, std::optional<LostOutput> lost);
    // Reads what is available, waiting at most `wait`; false once both output
    // and errors have ended.
    bool Pump(std::chrono::milliseconds wait);
    double Elapsed() const;

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    bool finished_ = false;
    std::size_t linesTaken_ = 0;
    std::chrono::steady_clock::time_point start_;
    ChildOutcome outcome_;
};

// Runs `program` to its end with standard input closed at once.
ChildOutcome RunToEnd(const std::string& program, const std::vector<std::string>& arguments = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `program` to its end with its standard output lost as `lost` says and
// standard input closed at once.
ChildOutcome RunWithLostOutput(const std::string& program, LostOutput lost,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Splits text into its lines, without the "\n"s.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support
