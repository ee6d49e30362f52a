// ReleaseSemaphore's rule is the count alone: it succeeds whenever the count
// plus the release stays within the maximum, whichever process took the
// units, and a refused release changes nothing. A killed process's units come
// back to the others only while the semaphore is used as a lock, each process
// giving back only what it took itself; once a process has given back a unit
// it did not take, no count is invented for the killed one.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "test_threads.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Name;
using testing_support::Probe;
using testing_support::RowName;

// How many units a series of waits of 0 obtains; they are kept.
LONG CountByTaking(HANDLE semaphore, LONG most) {
    LONG taken = 0;
    while (taken <= most && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++taken;
    return taken;
}

constexpr LONG kMost = std::numeric_limits<LONG>::max();

class RefusedRelease : public testing_support::NamedOrUnnamed {};

TEST_P(RefusedRelease, ChangesNothingAndAnAllowedOneFillsUpToTheMaximum) {
    const struct {
        LONG release;
        bool allowed;
    } rows[] = {{3, false}, {kMost, false}, {kMost - 1, false}, {2, true}, {1, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.release);
        const std::wstring name = NameFor(L"Release");
        HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 3, AsArgument(name));
        ASSERT_NE(semaphore, nullptr);
        LONG previous = -1;
        EXPECT_EQ(ReleaseSemaphore(semaphore, row.release, &previous), row.allowed ? TRUE : FALSE);
        if (row.allowed) {
            EXPECT_EQ(previous, 1);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
        }
        EXPECT_EQ(CountByTaking(semaphore, 3), row.allowed ? 1 + row.release : 1);
        CloseHandle(semaphore);
    }
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, RefusedRelease, testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

// A producer that only releases and a consumer that only takes, in two processes.
TEST(SemaphoreAcrossProcesses, AProducerNeverStarvesWhileTheCountIsBelowTheMaximum) {
    const std::string name = Name(L"Produce");
    Probe producer, consumer;
    ASSERT_EQ(producer.Ask("semaphore " + name + " 0 3"), "ok 0 created");
    ASSERT_EQ(consumer.Ask("semaphore " + name + " 0 3"), "ok 0 existed");
    for (int item = 0; item < 10; ++item) {
        ASSERT_EQ(producer.Ask("post 0 1"), "ok") << "item " << item;
        ASSERT_EQ(consumer.Ask("wait 0 2000"), "object_0") << "item " << item;
    }
    for (int batch = 0; batch < 3; ++batch) {
        ASSERT_EQ(producer.Ask("post 0 3"), "ok") << "batch " << batch;
        EXPECT_EQ(producer.Ask("post 0 1").rfind("error 298 ", 0), 0u) << "beyond the maximum";
        for (int unit = 0; unit < 3; ++unit) ASSERT_EQ(consumer.Ask("wait 0 0"), "object_0");
        EXPECT_EQ(consumer.Ask("wait 0 0"), "timeout");
    }
}

// A thread that gives its unit back while its process's exit is under way
// (here once the layer has let go of its objects at exit) gives back its own
// unit, once: an exit that gave it back already would leave the release to
// free another process's unit instead, and end lock-style use with it.
TEST(SemaphoreAcrossProcesses, AReleaseDuringTheExitGivesBackTheReleasersOwnUnitOnce) {
    const std::string open = "semaphore " + Name(L"ExitRelease") + " 2 2";
    Probe leaving, staying, late;
    ASSERT_EQ(leaving.Ask(open).rfind("ok 0", 0), 0u);
    ASSERT_EQ(leaving.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(staying.Ask(open), "ok 0 existed");
    ASSERT_EQ(staying.Ask("wait 0 0"), "object_0");
    ASSERT_EQ(leaving.Ask("release-after-let-go 0"), "ok");
    ASSERT_EQ(leaving.Ask("exit"), "exiting");
    EXPECT_NE(leaving.Quit().out.find("after let-go: ok"), std::string::npos);
    ASSERT_EQ(late.Ask(open), "ok 0 existed");
    EXPECT_EQ(late.Ask("wait 0 0"), "object_0") << "the leaving process's unit";
    EXPECT_EQ(late.Ask("wait 0 0"), "timeout") << "the staying process's unit was freed";
    staying.Kill();
    EXPECT_EQ(late.Ask("wait 0 2000"), "object_0") << "a killed holder's unit stays lost";
}

// The steps of a use of one semaphore by peers 0 to 2; then peer `killed` is
// killed and a late process waits.
struct Step {
    std::size_t peer;
    const char* command;
    const char* answer;
};

struct GiveBackCase {
    const char* name;
    const char* open;  // "INITIAL MAXIMUM"
    std::vector<Step> steps;
    std::size_t killed;
    // What the late process's wait of two seconds returns, and what a second
    // wait of 0 returns after it.
    const char* lateWait;
    const char* lateAgain;
};

void PrintTo(const GiveBackCase& row, std::ostream* out) { *out << row.name; }

class KilledUnitHolder : public testing::TestWithParam<GiveBackCase> {};

TEST_P(KilledUnitHolder, GetsItsUnitsBackOnlyInLockStyleUse) {
    const GiveBackCase& row = GetParam();
    const std::string open = "semaphore " + Name(L"GiveBack") + " " + row.open;
    std::vector<std::unique_ptr<Probe>> peers;
    for (std::size_t i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<Probe>());
        ASSERT_EQ(peers.back()->Ask(open).rfind("ok 0", 0), 0u);
    }
    for (const Step& step : row.steps) {
        ASSERT_EQ(peers[step.peer]->Ask(step.command), step.answer)
            << "peer " << step.peer << ": " << step.command;
    }
    peers[row.killed]->Kill();
    Probe late;
    ASSERT_EQ(late.Ask(open), "ok 0 existed");
    EXPECT_EQ(late.Ask("wait 0 2000"), row.lateWait);
    EXPECT_EQ(late.Ask("wait 0 0"), row.lateAgain);
}

INSTANTIATE_TEST_SUITE_P(Uses, KilledUnitHolder,
                         testing::Values(
                             // Like the instance limit: each process gives back what it took.
                             GiveBackCase{"LockStyle",
                                          "2 2",
                                          {{0, "wait 0 0", "object_0"},
                                           {0, "post 0 1", "ok"},
                                           {1, "wait 0 0", "object_0"},
                                           {0, "wait 0 0", "object_0"},
                                           {2, "wait 0 0", "timeout"}},
                                          0,
                                          "object_0",
                                          "timeout"},
                             // Probe 0 produces what peer 1 consumes: peer 1's unit is not its to
                             // give back, so it does not come back when peer 1 is killed.
                             GiveBackCase{"AfterAReleaseByAnotherProcess",
                                          "0 2",
                                          {{0, "post 0 1", "ok"}, {1, "wait 0 0", "object_0"}},
                                          1,
                                          "timeout",
                                          "timeout"},
                             GiveBackCase{"LockStyleUntilAForeignRelease",
                                          "2 2",
                                          {{0, "wait 0 0", "object_0"},
                                           {1, "wait 0 0", "object_0"},
                                           {2, "post 0 1", "ok"},
                                           {2, "wait 0 0", "object_0"}},
                                          1,
                                          "timeout",
                                          "timeout"}),
                         RowName<GiveBackCase>);

}  // namespace
