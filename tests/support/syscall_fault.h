// System calls of a running process slowed down or refused under strace, to
// widen a race's window or take a resource away.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "child_process.h"

namespace testing_support {

// strace attached to one thread of a running process (its main thread when
// `tid` is the process id), injecting a fault into every `syscall` it makes:
// `action` as strace's inject= takes it ("error=EMFILE", "delay_exit=1000").
class SyscallFault {
  public:
    SyscallFault(pid_t tid, const std::string& syscall, const std::string& action);
    // Delays each call by `delay`, before the call (`before`) or before its return.
    SyscallFault(pid_t tid, const std::string& syscall, std::chrono::microseconds delay,
                 bool before = false)
        : SyscallFault(tid, syscall,
                       (before ? "delay_enter=" : "delay_exit=") + std::to_string(delay.count())) {}
    ~SyscallFault();
    SyscallFault(const SyscallFault&) = delete;
    SyscallFault& operator=(const SyscallFault&) = delete;

    // False, with the reason in Problem(), where strace is missing or cannot trace.
    bool Attached() const { return attached_; }
    const std::string& Problem() const { return problem_; }

  private:
    std::unique_ptr<ChildProcess> strace_;
    bool attached_ = false;
    std::string problem_;
};

// The full path of `program` found on PATH, or empty.
std::string FindOnPath(const std::string& program);

}  // namespace testing_support

#define SKIP_UNLESS_ATTACHED(delay) \
    if (!(delay).Attached()) GTEST_SKIP() << (delay).Problem()
