/*
 * Turns a kind and a fresh name into the text command a probe reads, and takes the probe's answers
 * apart, down to the single parts of a fork's answer line.
 */
#include "probe_commands.h"

#include <cstdio>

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

}  // namespace testing_support
