/*
 * Makes a running thread's system calls slow or failing by attaching strace to it as a child
 * process. The constructor finds strace on PATH, starts it with the injection and returns only
 * when the kernel reports a tracer, so that calls made afterwards meet the fault. Otherwise it
 * leaves a reason in problem_.
 */
#include "syscall_fault.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

bool IsTraced(pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid) +
                         "/status");
    for (std::string line; std::getline(status, line);) {
        // The label is 10 characters long and stol skips the tab after it: "TracerPid:\t0" gives
        // 0, not traced.
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

}  // namespace

std::string FindOnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = directory + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // The constructor takes the empty result as not found.
    return "";
}

SyscallFault::SyscallFault(pid_t tid, const std::string& syscall, const std::string& action) {
    const std::string strace = FindOnPath("strace");
    if (strace.empty()) {
        problem_ = "needs strace, which is not installed (apt-get install strace)";
        return;
    }
    const std::string inject = "inject=" + syscall + ":" + action;
    // The trace itself goes to /dev/null, which leaves standard error for strace's own complaints,
    // quoted below when it cannot attach.
    strace_ = std::make_unique<ChildProcess>(
        strace, std::vector<std::string>{"-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                         inject, "-p", std::to_string(tid)});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!IsTraced(tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            problem_ = "needs strace, which cannot attach here (is ptrace allowed?): " +
                       strace_->Finish(1s).err;
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    attached_ = true;
}

SyscallFault::~SyscallFault() {
    // strace detaches on SIGTERM, letting its tracee go on untraced.
    if (strace_) {
        strace_->Signal(SIGTERM);
        strace_->Finish(10s);
    }
}

}  // namespace testing_support
