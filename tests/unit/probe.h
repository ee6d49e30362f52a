// A separate process that opens and works named objects on command.
#pragma once

#include <signal.h>

#include <future>
#include <string>
#include <thread>

#include "child_process.h"

namespace testing_support {

class Probe {
  public:
    // With a `root`, the probe's namespace lives under that directory.
    explicit Probe(const std::string& root = "") : child_(OBJECT_PROBE) {
        if (!root.empty()) Ask("root " + root);
    }

    // Sends one command and returns its answer (empty if none came in time).
    std::string Ask(const std::string& command,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        child_.WriteInput(command + "\n");
        return child_.NextLine(timeout);
    }

    // Sends a command whose answer comes later, such as a long wait, and
    // returns at once; the future gives the answer. Let it give its answer
    // before the next Ask.
    std::future<std::string> AskLater(
        const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
        auto answer = std::async(std::launch::async,
                                 [this, command, timeout] { return Ask(command, timeout); });
        // The command is on its way once the waiting process has had a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return answer;
    }

    // Ends the process at once, as a crash would, and waits until it is gone.
    void Kill() {
        child_.Signal(SIGKILL);
        child_.Finish();
    }

    // Ends the process normally, closing whatever it still has open.
    void Quit() {
        child_.CloseInput();
        child_.Finish();
    }

  private:
    ChildProcess child_;
};

}  // namespace testing_support
