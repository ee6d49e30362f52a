// Whether a thread sleeps in the kernel, or is stopped, as /proc shows it.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace testing_support {

// Waits up to `timeout` until thread `tid` of process `pid` sleeps in a system
// call other than read(2) (with which a probe waits for its next command), and
// returns that call's number, or -1 when it never did.
long WaitUntilAsleep(pid_t pid, pid_t tid,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits up to `timeout` until thread `tid` of process `pid` is stopped (by
// SIGSTOP, say), and returns whether it was.
bool WaitUntilStopped(pid_t pid, pid_t tid,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits up to `timeout` until thread `tid` of process `pid` is held by its
// tracer (a SyscallFault's delay) in system call `syscall`, and returns
// whether it was.
bool WaitUntilHeldInCall(pid_t pid, pid_t tid, long syscall,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
