// A separate process that opens and works named objects on command.
#pragma once

#include <signal.h>

#include <string>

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
