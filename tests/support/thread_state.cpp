#include "thread_state.h"

#include <sys/syscall.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace testing_support {

namespace {

// The state letter and the current system call of a thread, or {0, -1}.
std::pair<char, long> ThreadActivity(pid_t pid, pid_t tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the state follows it.
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos || close + 2 >= all.size()) return {0, -1};
    const char state = all[close + 2];
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    if (!(syscall >> number)) number = -1;
    return {state, number};
}

// Looks at the thread every millisecond until `reached(state, syscall)`, and
// returns the system call then, or nothing once `timeout` has passed.
template <typename Reached>
std::optional<long> PollUntil(pid_t pid, pid_t tid, std::chrono::milliseconds timeout,
                              Reached reached) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto [state, number] = ThreadActivity(pid, tid);
        if (reached(state, number)) return number;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

}  // namespace

long WaitUntilAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds timeout) {
    return PollUntil(pid, tid, timeout,
                     [](char state, long number) {
                         return state == 'S' && number >= 0 && number != SYS_read;
                     })
        .value_or(-1);
}

bool WaitUntilStopped(pid_t pid, pid_t tid, std::chrono::milliseconds timeout) {
    return PollUntil(pid, tid, timeout, [](char state, long) { return state == 'T'; }).has_value();
}

bool WaitUntilHeldInCall(pid_t pid, pid_t tid, long syscall, std::chrono::milliseconds timeout) {
    return PollUntil(
               pid, tid, timeout,
               [syscall](char state, long number) { return state == 't' && number == syscall; })
        .has_value();
}

}  // namespace testing_support
