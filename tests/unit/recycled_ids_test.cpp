// A thread or process that is given the id of an owner that ended holding a
// mutex owns nothing: its release is refused and leaves the abandonment for
// the next waiter, and its last close lets go of nothing, keeping its own
// robust list (and so the abandonment of what it holds when it ends) intact.
// Ids come round at once in a pid namespace of the probe's own, where the
// next id can be chosen; that needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "probe.h"
#include "probe_commands.h"

namespace {

using testing_support::Name;
using testing_support::Probe;
using testing_support::RowName;

// The id each owner is given, one above the namespace's first processes.
constexpr char kId[] = "300";

// What a thread or a child process run by the namespace's first probe
// answered: "thread TID | ANSWER | ..." or "child PID | ANSWER | ... | exit
// STATUS" (or "signal N").
struct Run {
    std::string id;
    std::vector<std::string> answers;
};

Run ParseRun(const std::string& line) {
    Run run;
    const testing_support::Forked parts = testing_support::ParseFork(line);
    if (parts.child != 0) {
        run.id = std::to_string(parts.child);
        run.answers = parts.answers;
    } else if (!parts.answers.empty() && parts.answers.front().rfind("thread ", 0) == 0) {
        run.id = parts.answers.front().substr(7);
        run.answers.assign(parts.answers.begin() + 1, parts.answers.end());
    }
    return run;
}

// Where the ended owner and the newcomer run: threads of the namespace's
// first probe, or programs of their own that it starts (each exec'd, so that
// neither knows the other's addresses).
enum class Where { kThread, kProcess };

struct Newcomer {
    const char* name;
    Where where;
    bool named;  // the ended owner's mutex; the newcomer's own is always named
    void (*run)(Probe& first, Probe& witness, const Newcomer& row, const std::string& held,
                const std::string& own);
};

void PrintTo(const Newcomer& row, std::ostream* out) { *out << row.name; }

// Runs `commands` ("C; C...") as `where` says, given id kId, and returns
// what they answered.
Run RunAs(Probe& first, Where where, const std::string& commands) {
    EXPECT_EQ(first.Ask(std::string("nextid ") + kId), "ok");
    const std::string line =
        first.Ask((where == Where::kThread ? "thread " : "execrun ") + commands);
    Run run = ParseRun(line);
    EXPECT_EQ(run.id, kId) << "the id did not come round: " << line;
    return run;
}

// The first probe's index 0 is the mutex `held`; an owner takes it and ends
// holding it, which abandons it.
void TakeAndEnd(Probe& first, Where where, const std::string& held) {
    const Run owner =
        RunAs(first, where,
              where == Where::kThread ? "wait 0 0" : "mutex " + held + " 0; wait 0 0; exit");
    const std::vector<std::string> expected =
        where == Where::kThread
            ? std::vector<std::string>{"object_0"}
            : std::vector<std::string>{"ok 0 existed", "object_0", "exiting", "exit 0"};
    EXPECT_EQ(owner.answers, expected);
}

// The newcomer releases the mutex it never obtained: refused, and the next
// wait (its own) is told of the abandonment.
void Releases(Probe& first, Probe&, const Newcomer& row, const std::string& held,
              const std::string&) {
    TakeAndEnd(first, row.where, held);
    const Run newcomer =
        RunAs(first, row.where,
              row.where == Where::kThread ? "release 0; wait 0 0; release 0"
                                          : "mutex " + held + " 0; release 0; wait 0 0; release 0");
    std::vector<std::string> answers = newcomer.answers;
    if (row.where == Where::kProcess) {
        ASSERT_EQ(answers.size(), 5u) << testing::PrintToString(answers);
        EXPECT_EQ(answers.back(), "exit 0");
        answers = {answers.begin() + 1, answers.end() - 1};
    }
    ASSERT_EQ(answers.size(), 3u) << testing::PrintToString(answers);
    EXPECT_EQ(answers[0].rfind("error 288 ", 0), 0u) << "released by a non-owner: " << answers[0];
    EXPECT_EQ(answers[1], "abandoned") << "the abandonment was wiped out";
    EXPECT_EQ(answers[2], "ok");
}

// The newcomer takes a mutex of its own, closes its last handle to the one it
// never obtained, and ends holding its own: that one is abandoned to a waiter.
void ClosesAndEnds(Probe& first, Probe& witness, const Newcomer& row, const std::string& held,
                   const std::string& own) {
    TakeAndEnd(first, row.where, held);
    const Run newcomer =
        RunAs(first, row.where,
              row.where == Where::kThread
                  ? "wait 1 0; close 0"
                  : "mutex " + own + " 0; wait 0 0; mutex " + held + " 0; close 1; exit");
    const std::vector<std::string> expected =
        row.where == Where::kThread
            ? std::vector<std::string>{"object_0", "ok"}
            : std::vector<std::string>{"ok 0 existed", "object_0", "ok 1 existed",
                                       "ok",           "exiting",  "exit 0"};
    EXPECT_EQ(newcomer.answers, expected);
    EXPECT_EQ(witness.Ask("wait 0 5000"), "abandoned")
        << "the newcomer's own mutex outlived its end, held";
    if (row.named) {
        EXPECT_EQ(witness.Ask("wait 1 0"), "abandoned");
    }
}

class RecycledIds : public testing::TestWithParam<Newcomer> {};

TEST_P(RecycledIds, ANewcomerWithAnEndedOwnersIdOwnsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
    const Newcomer& row = GetParam();
    std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) unshare = "/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "needs unshare for a pid namespace";
    Probe first({unshare, "--pid", "--fork", "--mount-proc", "--kill-child"});
    if (first.Ask("pid", std::chrono::seconds(10)) != "1") {
        GTEST_SKIP() << "unshare could not make a pid namespace";
    }
    // A first thread, so that what a runtime starts beside a process's first
    // thread (ThreadSanitizer's own) has its id before any is chosen.
    ASSERT_EQ(first.Ask("thread pid").rfind("thread ", 0), 0u);
    if (const std::string answer = first.Ask(std::string("nextid ") + kId); answer != "ok") {
        GTEST_SKIP() << "ids cannot be chosen in the namespace: " << answer;
    }
    const std::string held = row.named ? Name(L"RecycledHeld") : "-";
    const std::string own = Name(L"RecycledOwn");
    // The witness keeps the names and waits last: index 0 the newcomer's own
    // mutex, 1 the ended owner's.
    Probe witness;
    ASSERT_EQ(witness.Ask("mutex " + own + " 0"), "ok 0 created");
    if (row.named) {
        ASSERT_EQ(witness.Ask("mutex " + held + " 0"), "ok 1 created");
    }
    ASSERT_EQ(first.Ask("mutex " + held + " 0").rfind("ok 0 ", 0), 0u);
    ASSERT_EQ(first.Ask("mutex " + own + " 0"), "ok 1 existed");
    row.run(first, witness, row, held, own);
}

INSTANTIATE_TEST_SUITE_P(
    Newcomers, RecycledIds,
    testing::Values(Newcomer{"ThreadReleasesNamed", Where::kThread, true, Releases},
                    Newcomer{"ThreadReleasesUnnamed", Where::kThread, false, Releases},
                    Newcomer{"ProcessReleases", Where::kProcess, true, Releases},
                    Newcomer{"ThreadClosesNamed", Where::kThread, true, ClosesAndEnds},
                    Newcomer{"ThreadClosesUnnamed", Where::kThread, false, ClosesAndEnds},
                    Newcomer{"ProcessCloses", Where::kProcess, true, ClosesAndEnds}),
    RowName<Newcomer>);

}  // namespace
