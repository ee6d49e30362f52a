// What the tests of the layer's protocols share: a namespace of their own,
// probes that live in it, a look at whether a thread sleeps in the kernel, and
// system calls slowed down under strace to widen a race's window.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "probe.h"

namespace testing_support {

using namespace std::chrono_literals;

// The directory this test process and its probes keep their namespace under,
// made at the first call (before any object of the process exists) and
// removed when the tests end; the user's own namespace is never touched.
const std::string& NamespaceRoot();

// A probe in NamespaceRoot() whose process id is known, so that it can be
// killed, stopped or traced while another thread waits for its answer.
class Peer {
  public:
    Peer();
    pid_t Pid() const { return pid_; }

    std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 20s) {
        return probe_.Ask(command, timeout);
    }

    // Sends a command from another thread at once; the future gives the answer.
    std::future<std::string> Send(const std::string& command,
                                  std::chrono::milliseconds timeout = 60s);

    // The answer of `answer` when it comes within `bound`; otherwise the peer
    // is killed so that the answer ends, and a text saying so is returned.
    std::string AnswerWithin(std::future<std::string>& answer, std::chrono::milliseconds bound);

    // SIGKILL, and waits until the process is gone. Not while a Send is pending.
    void Kill() { probe_.Kill(); }
    // Sends a signal and returns at once; safe while a Send is pending.
    void Signal(int signal) const;

  private:
    Probe probe_;
    pid_t pid_ = 0;
};

// Waits up to `timeout` until thread `tid` of process `pid` sleeps in a system
// call other than read(2) (with which a probe waits for its next command), and
// returns that call's number, or -1 when it never did.
long WaitUntilAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds timeout = 10s);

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

// A wait without a time limit, as a probe command takes it.
inline constexpr char kInfinite[] = "4294967295";

// "wait 0 MILLISECONDS": a wait on a probe's first object.
inline std::string WaitFor(const char* milliseconds) {
    return std::string("wait 0 ") + milliseconds;
}

// What a holder holds: the mutex, or the only unit of a semaphore.
struct Kind {
    const char* name;
    const char* open;  // a probe command with %s for the object's name
    const char* giveBack;
    // What a waiter's wait returns once a vanished holder's hold comes to it.
    const char* afterHolderGone;
};

inline const Kind kMutex{"Mutex", "mutex %s 0", "release 0", "abandoned"};
inline const Kind kSemaphore{"Semaphore", "semaphore %s 1 1", "post 0 1", "object_0"};

void PrintTo(const Kind& kind, std::ostream* out);

// A fresh object name, as UTF-8 for a probe.
std::string Name(const wchar_t* stem);

// The probe command that opens `name` as `kind`.
std::string Open(const Kind& kind, const std::string& name);

// Opens `name` in the peer (its first object) and takes it.
void OpenAndTake(Peer& peer, const Kind& kind, const std::string& name);

// Names a parameterised case after its row's `name`.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// The full path of `program` found on PATH, or empty.
std::string FindOnPath(const std::string& program);

// Splits a probe's fork answer "child PID | A | B" into its parts.
std::vector<std::string> Parts(const std::string& line);

}  // namespace testing_support

#define SKIP_UNLESS_ATTACHED(delay) \
    if (!(delay).Attached()) GTEST_SKIP() << (delay).Problem()
