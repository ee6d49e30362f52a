// Runs one program many times over, its output to /dev/null, and prints the
// medians of its wall time, its processor time (user and system, from the
// kernel's account of the child) and its peak resident set:
//   process_runs <runs> <program> [arguments...]
//   -> "<wall ns> <cpu ns> <peak KiB>"
// A few untimed runs first warm the caches. A run that fails, or that takes
// longer than a minute (it is killed), ends the whole with a message.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

constexpr int kWarmUpRuns = 5;
constexpr unsigned kLongestRunSeconds = 60;

volatile pid_t g_running = 0;

void KillRunning(int) { kill(g_running, SIGKILL); }

struct Run {
    double wallNs;
    double cpuNs;
    double peakKib;
};

double Ns(const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
double Ns(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3;
}

bool RunOnce(char** argv, Run& run) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = -1;
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    rusage usage{};
    g_running = child;
    alarm(kLongestRunSeconds);
    while (wait4(child, &status, 0, &usage) == -1) {
        if (errno != EINTR) return false;
    }
    alarm(0);
    clock_gettime(CLOCK_MONOTONIC, &end);
    run = Run{Ns(end) - Ns(start), Ns(usage.ru_utime) + Ns(usage.ru_stime),
              static_cast<double>(usage.ru_maxrss)};
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 2 ? std::atoi(argv[1]) : 0;
    if (runs < 1) {
        std::fprintf(stderr, "usage: process_runs <runs> <program> [arguments...]\n");
        return 2;
    }
    signal(SIGALRM, KillRunning);
    std::vector<double> wall, cpu, peak;
    for (int i = 0; i < kWarmUpRuns + runs; ++i) {
        Run run{};
        if (!RunOnce(argv + 2, run)) {
            std::fprintf(stderr, "%s failed, or ran over a minute\n", argv[2]);
            return 1;
        }
        if (i < kWarmUpRuns) continue;
        wall.push_back(run.wallNs);
        cpu.push_back(run.cpuNs);
        peak.push_back(run.peakKib);
    }
    std::printf("%.0f %.0f %.0f\n", Median(wall), Median(cpu), Median(peak));
}
