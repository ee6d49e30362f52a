// A separate process that opens and works named objects on command (see
// object_probe.cpp), in the namespace SYNC_DEMOS_NAMESPACE names when it starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "child_process.h"

namespace testing_support {

class Probe {
  public:
    Probe();
    // Started through `launcher` (a program and its arguments that execs the
    // probe in the same process, such as setpriv).
    explicit Probe(const std::vector<std::string>& launcher);

    pid_t Pid() const { return child_.Pid(); }

    // Sends one command and returns its answer (empty if none came in time).
    std::string Ask(const std::string& command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends a command whose answer comes later, such as a long wait: it is on
    // its way to the probe when this returns, and the future gives the answer.
    // Let it give its answer before the next Ask.
    std::future<std::string> Send(const std::string& command,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(90));

    // The answer of `answer` when it comes within `bound`; otherwise the probe
    // is killed so that the answer ends, and a text saying so is returned.
    std::string AnswerWithin(std::future<std::string>& answer, std::chrono::milliseconds bound);

    // Sends a signal and returns at once; safe while a Send is pending.
    void Signal(int signal) const;
    // Ends the process at once, as a crash would, and waits until it is gone.
    // Not while a Send is pending.
    void Kill();
    // Ends the process normally, closing whatever it still has open.
    ChildOutcome Quit();

  private:
    ChildProcess child_;
};

}  // namespace testing_support
