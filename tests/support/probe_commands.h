// The probe commands and answers the tests of the layer's protocols build on.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "probe.h"

namespace testing_support {

// A wait without a time limit, as a probe command takes it.
inline constexpr char kInfinite[] = "4294967295";

// "wait 0 MILLISECONDS": a wait on a probe's first object.
inline std::string WaitFor(const char* milliseconds) {
    // Appended rather than added: GCC 12's link-time optimisation warns of an
    // overflow that is not there in the sum of a short literal and this.
    std::string command = "wait 0 ";
    command += milliseconds;
    return command;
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

// Opens `name` in the probe (its first object) and takes it.
void OpenAndTake(Probe& probe, const Kind& kind, const std::string& name);

// Names a parameterised case after its row's `name`.
template <typename Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// The answer to "fork COMMAND; COMMAND...": the child's process id, and the
// answers of its commands in order, then "exit STATUS" or, where it execs,
// "exec". A child pid of 0 means the fork failed (the answer is then its one part).
struct Forked {
    pid_t child = 0;
    std::vector<std::string> answers;
};
Forked ParseFork(const std::string& line);

// The threads of process `pid`.
std::set<pid_t> ThreadsOf(pid_t pid);

// Has the probe start `count` threads that wait for its object `index`, and
// waits up to 10 s until each has been seen asleep in the kernel on it;
// `sleepers` are their ids (those of the probe's threads started meanwhile
// that sleep in futex calls: a sanitizer's own thread sleeps otherwise).
void StartSleepers(Probe& probe, int count, std::vector<pid_t>& sleepers, int index = 0);

// Ways for a probe's process to go, for tables of cases. Each ends `probe`,
// whose threads may still sleep in waits, and returns the process id of a
// fork child that lives on, for the caller to kill once it has looked, or 0.
using ProcessEnd = pid_t (*)(Probe& probe);
pid_t Killed(Probe& probe);
pid_t Exits(Probe& probe);
// Replaces the program with a new copy of the probe, which then quits.
pid_t Execs(Probe& probe);
// Killed, beside a fork child that lives on.
pid_t KilledBesideItsForkChild(Probe& probe);

}  // namespace testing_support
