#include "probe_commands.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "thread_state.h"
#include "unique_name.h"

namespace testing_support {

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::string Name(const wchar_t* stem) { return Narrow(UniqueName(stem)); }

std::string Open(const Kind& kind, const std::string& name) {
    char command[160];
    std::snprintf(command, sizeof command, kind.open, name.c_str());
    return command;
}

void OpenAndTake(Probe& probe, const Kind& kind, const std::string& name) {
    // Only the start is compared, so "ok 0 existed" passes too.
    ASSERT_EQ(probe.Ask(Open(kind, name)).rfind("ok 0", 0), 0u);
    ASSERT_EQ(probe.Ask("wait 0 0"), "object_0");
}

Forked ParseFork(const std::string& line) {
    Forked forked;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find(" | ", start);
        forked.answers.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 3;
    }
    const std::string& first = forked.answers.front();
    // From "child 12 | ok | exit 0", child becomes 12 and answers keeps "ok" and "exit 0"; without
    // the prefix, child stays 0 and every part is kept.
    if (first.rfind("child ", 0) == 0) {
        forked.child = static_cast<pid_t>(std::stol(first.substr(6)));
        forked.answers.erase(forked.answers.begin());
    }
    return forked;
}

std::set<pid_t> ThreadsOf(pid_t pid) {
    std::set<pid_t> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(tasks.c_str()), closedir);
    if (!directory) return threads;
    while (const dirent* entry = readdir(directory.get())) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid > 0) threads.insert(tid);
    }
    return threads;
}

void StartSleepers(Probe& probe, int count, std::vector<pid_t>& sleepers, int index) {
    using namespace std::chrono_literals;
    const std::set<pid_t> before = ThreadsOf(probe.Pid());
    for (int sleeper = 0; sleeper < count; ++sleeper) {
        ASSERT_EQ(probe.Ask("sleeper " + std::to_string(index)).rfind("ok ", 0), 0u);
    }
    // A thread counts from the first look that finds it asleep, not only if
    // all are asleep at one look: a waiter that finds every place of an
    // auto-reset event taken wakes each millisecond to look again, and of a
    // few dozen such, one is nearly always awake on a busy machine.
    std::set<pid_t> asleep;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        for (const pid_t tid : ThreadsOf(probe.Pid())) {
            if (before.count(tid) == 0 && asleep.count(tid) == 0 &&
                WaitUntilAsleep(probe.Pid(), tid, 1ms) == SYS_futex) {
                asleep.insert(tid);
            }
        }
        if (static_cast<int>(asleep.size()) == count) break;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    sleepers.assign(asleep.begin(), asleep.end());
    if (static_cast<int>(sleepers.size()) != count) {
        FAIL() << sleepers.size() << " of " << count << " sleepers asleep";
    }
}

pid_t Killed(Probe& probe) {
    probe.Kill();
    return 0;
}

pid_t Exits(Probe& probe) {
    EXPECT_EQ(probe.Ask("exit"), "exiting");
    EXPECT_EQ(probe.Quit().exitStatus, 0);
    return 0;
}

pid_t Execs(Probe& probe) {
    using namespace std::chrono_literals;
    // A thread asleep on an event of its own, which goes with the old program.
    const std::string event = probe.Ask("event - 1 0");
    EXPECT_EQ(event.rfind("ok ", 0), 0u) << event;
    std::vector<pid_t> marker;
    StartSleepers(probe, 1, marker, std::atoi(event.c_str() + 3));
    EXPECT_EQ(marker.size(), 1u);
    const pid_t sleeper = marker.empty() ? 0 : marker[0];
    probe.Ask("exec " OBJECT_PROBE, 0ms);
    // Once it has gone, the next command goes to the new program, not into
    // the old one's input buffer.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sleeper != 0 && ThreadsOf(probe.Pid()).count(sleeper) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(probe.Ask("pid"), std::to_string(probe.Pid()));
    EXPECT_EQ(probe.Quit().exitStatus, 0);
    return 0;
}

pid_t KilledBesideItsForkChild(Probe& probe) {
    const pid_t child = ParseFork(probe.Ask("spawn 30")).child;
    EXPECT_NE(child, 0) << "no fork child";
    probe.Kill();
    return child;
}

}  // namespace testing_support
