// Runs a piece of a test in a child made by fork, so that a hang or a crash
// there is reported as the test's failure and the test process goes on.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

// Runs `body` in a child made by fork and returns what it returned, or what
// went wrong with the child; a child that does not end within 30 s is killed.
inline std::string InChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::string report = body();
        const ssize_t written = write(fds[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd ready{fds[0], POLLIN, 0};
        if (poll(&ready, 1, 100) == 1) {
            char buffer[256];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            report.append(buffer, static_cast<std::size_t>(got));
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            report += "the child hung";
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child failed)";
    return report;
}

}  // namespace testing_support
