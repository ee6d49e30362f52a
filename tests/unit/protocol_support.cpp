/*
 * Gives the protocol tests a temporary namespace, probe processes to drive in it, and ways to
 * watch or disturb their threads through /proc, signals and strace. NamespaceRoot() makes the
 * directory on first use, and each Peer starts its probe there. A test typically sends a command
 * from another thread, waits until the probe's thread sleeps in the kernel, then signals it or
 * collects the answer.
 */
#include "protocol_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "linux/internal/object_namespace.h"
#include "unique_name.h"

namespace testing_support {

namespace {

class PrivateNamespace : public ::testing::Environment {
  public:
    // A command written to a probe that a failed round has killed must fail
    // that round, not end the whole test process.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    // The root is still empty when nothing asked for a namespace, so there is nothing to remove.
    void TearDown() override {
        if (!Root().empty()) std::filesystem::remove_all(Root());
    }
    // A function-local static exists from its first use, so initialisers in other source files can
    // call this too.
    static std::string& Root() {
        static std::string s_root;
        return s_root;
    }
};

[[maybe_unused]] ::testing::Environment* const g_privateNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateNamespace());

// The state letter and the current system call of a thread, or {0, -1}.
std::pair<char, long> ThreadActivity(pid_t pid, pid_t tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the state follows it.
    const std::size_t close = all.rfind(')');
    // In "42 (a b) S 1" the last ')' is at 7, so the state is at 9. A thread that has gone gives
    // empty text and ends here.
    if (close == std::string::npos || close + 2 >= all.size()) return {0, -1};
    const char state = all[close + 2];
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    // A running thread's file holds a word, not a number, and the failed extraction stores 0,
    // which is read(2) on x86-64.
    if (!(syscall >> number)) number = -1;
    return {state, number};
}

bool IsTraced(pid_t tid) {
    std::ifstream status("/proc/" + std::to_string(tid) + "/task/" + std::to_string(tid) +
                         "/status");
    for (std::string line; std::getline(status, line);) {
        // The number starts after the ten characters of the label; stol skips the tab, and 0 means
        // no tracer.
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

}  // namespace

const std::string& NamespaceRoot() {
    std::string& root = PrivateNamespace::Root();
    if (root.empty()) {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/protocol-tests-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        linux_layer::testing::UseNamespaceRoot(root);
    }
    return root;
}

Peer::Peer() : probe_(NamespaceRoot()) { pid_ = std::stoi(probe_.Ask("pid")); }

std::future<std::string> Peer::Send(const std::string& command, std::chrono::milliseconds timeout) {
    // The command is copied because the caller's string may be gone before the thread runs; the
    // Peer itself must outlive the future.
    return std::async(std::launch::async,
                      [this, command, timeout] { return probe_.Ask(command, timeout); });
}

std::string Peer::AnswerWithin(std::future<std::string>& answer, std::chrono::milliseconds bound) {
    if (answer.wait_for(bound) == std::future_status::ready) return answer.get();
    Signal(SIGKILL);
    // Waits for the sending thread to finish with probe_; the future is used up on either path.
    answer.get();
    return "no answer within " + std::to_string(bound.count()) + " ms";
}

void Peer::Signal(int signal) const { kill(pid_, signal); }

long WaitUntilAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto [state, number] = ThreadActivity(pid, tid);
        // A stopped or running thread does not count, nor does one asleep outside a system call,
        // which shows -1.
        if (state == 'S' && number >= 0 && number != SYS_read) return number;
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

std::string FindOnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');) {
        const std::string candidate = directory + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

SyscallFault::SyscallFault(pid_t tid, const std::string& syscall, const std::string& action) {
    const std::string strace = FindOnPath("strace");
    if (strace.empty()) {
        problem_ = "strace is not installed";
        return;
    }
    const std::string inject = "inject=" + syscall + ":" + action;
    strace_ = std::make_unique<ChildProcess>(
        strace, std::vector<std::string>{"-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                                         inject, "-p", std::to_string(tid)});
    // strace attaches some time after it starts, so calls made before the tracer shows in /proc
    // could escape the fault.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!IsTraced(tid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            problem_ = "strace cannot attach (is ptrace allowed?): " + strace_->Finish(1s).err;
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

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::string Name(const wchar_t* stem) { return Narrow(UniqueName(stem)); }

std::string Open(const Kind& kind, const std::string& name) {
    char command[160];
    std::snprintf(command, sizeof command, kind.open, name.c_str());
    return command;
}

void OpenAndTake(Peer& peer, const Kind& kind, const std::string& name) {
    // Accepts "created" and "existed" alike, but the index must be 0, since the wait below names
    // object 0. A failed ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(peer.Ask(Open(kind, name)).rfind("ok 0", 0), 0u);
    ASSERT_EQ(peer.Ask("wait 0 0"), "object_0");
}

std::vector<std::string> Parts(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find(" | ", start);
        // For "child 7 | ok", bar is 7 and the next part starts at 10. Without a further bar the
        // length is huge, and substr takes the rest.
        parts.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 3;
    }
}

}  // namespace testing_support
