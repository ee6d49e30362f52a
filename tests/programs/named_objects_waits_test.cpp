// Who waits, as the view shows it beside processes that sleep on named
// objects: each sleeper under its object, the owners it waits behind, a
// deadlock told in one line with a status of its own, and records that were
// written over told as such and followed nowhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "private_namespace.h"
#include "probe.h"
#include "probe_commands.h"
#include "programs.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildOutcome;
using testing_support::ChildProcess;
using testing_support::Probe;
using testing_support::Program;

constexpr int kDeadlockStatus = 4;

ChildOutcome Look(const std::vector<std::string>& arguments = {}) {
    return testing_support::RunToEnd(Program("named_objects"), arguments);
}

// The lines under each object of the table: its sleepers, and the records
// not believed.
std::map<std::string, std::vector<std::string>> NotesByObject(const std::string& table) {
    std::map<std::string, std::vector<std::string>> notes;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    std::string object;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            object = line.substr(0, line.find(' '));
            notes[object];
        } else if (line.rfind("  ", 0) == 0 && line[2] != ' ' && line[2] != '|') {
            notes[object].push_back(line.substr(2));
        }
    }
    return notes;
}

// Runs `action` when it goes.
template <typename Action>
class AtEnd {
  public:
    explicit AtEnd(Action action) : action_(std::move(action)) {}
    ~AtEnd() { action_(); }
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

  private:
    Action action_;
};

// "thread T of P (object_probe)", as the view names a thread of a probe.
std::string ProbeThread(pid_t thread, pid_t process) {
    return "thread " + std::to_string(thread) + " of " + std::to_string(process) +
           " (object_probe)";
}

// The processes whose threads the notes say are waiting.
std::multiset<pid_t> WaitingProcesses(const std::vector<std::string>& notes) {
    std::multiset<pid_t> processes;
    for (const std::string& note : notes) {
        long thread = 0;
        long process = 0;
        if (std::sscanf(note.c_str(), "waiting: thread %ld of %ld", &thread, &process) == 2) {
            processes.insert(static_cast<pid_t>(process));
        }
    }
    return processes;
}

// How many locks processes hold on the file at `path`, as /proc/locks lists them.
std::size_t LocksOn(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    std::size_t count = 0;
    for (std::string line; std::getline(locks, line);) {
        if (line.find(inode) != std::string::npos && line.find("->") == std::string::npos) ++count;
    }
    return count;
}

// Who waits on each object, as the notes name them, without how long.
std::map<std::string, std::multiset<std::string>> SleepersByObject(
    const std::map<std::string, std::vector<std::string>>& notes) {
    std::map<std::string, std::multiset<std::string>> sleepers;
    for (const auto& [object, lines] : notes) {
        for (const std::string& line : lines) {
            if (line.rfind("waiting: ", 0) == 0)
                sleepers[object].insert(line.substr(0, line.find(" for ")));
        }
    }
    return sleepers;
}

bool HasEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A probe's sleeper: the number its "woken" command takes, and its thread.
struct ProbeSleeper {
    std::string index;
    pid_t thread = 0;
};

// Starts a thread in `probe` that waits without limit on its object `index`,
// and returns it once it sleeps.
ProbeSleeper AsleepOn(Probe& probe, int index) {
    const std::set<pid_t> before = testing_support::ThreadsOf(probe.Pid());
    const std::string answer = probe.Ask("sleeper " + std::to_string(index));
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    ProbeSleeper sleeper{answer.substr(std::min<std::size_t>(3, answer.size())), 0};
    const auto started = std::chrono::steady_clock::now();
    while (sleeper.thread == 0 && std::chrono::steady_clock::now() - started < 10s) {
        for (const pid_t thread : testing_support::ThreadsOf(probe.Pid())) {
            if (before.count(thread) == 0) sleeper.thread = thread;
        }
        if (sleeper.thread == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(sleeper.thread, 0) << "no new thread in the probe";
    EXPECT_NE(testing_support::WaitUntilAsleep(probe.Pid(), sleeper.thread), -1);
    return sleeper;
}

// ---- The ring ----

// Two copies of the ring started together share its events; often one ends
// and the other hangs, some of its workers waiting for a turn that never
// comes. Each worker prints its label once a pass, ten passes in all, so the
// workers that wait are those with fewer than ten lines, and each waits on
// its own event.
TEST(NamedObjectsWaits, AHungRingCopyShowsEachOfItsWaitingWorkersOnItsEvent) {
    const std::map<std::string, std::string> eventOf = {
        {"AAA", "TestEventC"}, {"BBB", "TestEventA"}, {"CCC", "TestEventB"}};
    for (int attempt = 0; attempt < 40; ++attempt) {
        const testing_support::PrivateNamespace space;
        std::array<std::unique_ptr<ChildProcess>, 2> copies;
        for (auto& copy : copies)
            copy = std::make_unique<ChildProcess>(Program("event_signal_demo"));
        const auto started = std::chrono::steady_clock::now();
        while (!HasEnded(copies[0]->Pid()) && !HasEnded(copies[1]->Pid()) &&
               std::chrono::steady_clock::now() - started < 10s) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(500ms);
        // Hung, its sleepers stay as they are.
        const ChildOutcome first = Look();
        std::this_thread::sleep_for(300ms);
        const ChildOutcome second = Look();
        ASSERT_EQ(second.exitStatus, 0) << second.err;
        std::vector<pid_t> hung;
        for (const auto& copy : copies) {
            if (!HasEnded(copy->Pid())) hung.push_back(copy->Pid());
        }
        for (const auto& copy : copies) copy->Signal(SIGKILL);
        std::map<pid_t, std::string> printed;
        for (const auto& copy : copies) printed[copy->Pid()] = copy->Finish(10s).out;
        const auto notes = NotesByObject(second.out);
        if (hung.empty() || SleepersByObject(NotesByObject(first.out)) != SleepersByObject(notes)) {
            continue;
        }
        bool twoWaiting = false;
        for (const pid_t copy : hung) {
            SCOPED_TRACE("copy " + std::to_string(copy) + " printed:\n" + printed[copy] +
                         "\nthe view:\n" + second.out);
            std::map<std::string, int> expected = {
                {"TestEventA", 0}, {"TestEventB", 0}, {"TestEventC", 0}};
            int waiting = 0;
            for (const auto& [label, event] : eventOf) {
                std::size_t lines = 0;
                for (std::size_t at = printed[copy].find(label); at != std::string::npos;
                     at = printed[copy].find(label, at + 1)) {
                    ++lines;
                }
                if (lines < 10) {
                    ++expected[event];
                    ++waiting;
                }
            }
            // All its lines printed: it was ending, not hung, when it was
            // looked at (its objects may be gone from the view already).
            if (waiting == 0) continue;
            twoWaiting |= waiting == 2;
            for (const auto& [event, count] : expected) {
                const auto found = notes.find(event);
                ASSERT_NE(found, notes.end());
                EXPECT_EQ(static_cast<int>(WaitingProcesses(found->second).count(copy)), count)
                    << event;
            }
        }
        if (twoWaiting) return;
    }
    FAIL() << "in 40 tries no copy hung with two of its workers waiting";
}

// ---- Wait chains ----

struct ChainCase {
    const char* name;
    std::size_t probes;
    // Whether the last one waits for the first one's mutex, closing the ring.
    bool closed;
};

class WaitChainView : public testing::TestWithParam<ChainCase> {};

// Probe i owns mutex Mi and then waits for M(i+1), the last one for M0 when
// the chain is closed: each waits behind the next, and a closed chain is a
// deadlock, told from the lowest thread id round.
TEST_P(WaitChainView, FollowsOwnersAcrossProcessesAndNamesADeadlock) {
    const ChainCase& chain = GetParam();
    const testing_support::PrivateNamespace space;
    const std::size_t n = chain.probes;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<std::future<std::string>> answers;
    // However the test ends, the probes go first, so that their answers come.
    const AtEnd killProbes([&] {
        for (auto& probe : probes) probe->Signal(SIGKILL);
    });
    const auto mutex = [n](std::size_t i) { return "M" + std::to_string(i % n); };
    // A probe's commands run on its main thread, whose id is the process's.
    const auto thread = [&](std::size_t i) {
        return ProbeThread(probes[i % n]->Pid(), probes[i % n]->Pid());
    };
    for (std::size_t i = 0; i < n; ++i) {
        Probe& probe = *probes.emplace_back(std::make_unique<Probe>());
        testing_support::OpenAndTake(probe, testing_support::kMutex, mutex(i));
    }
    const std::size_t waiting = chain.closed ? n : n - 1;
    for (std::size_t i = 0; i < waiting; ++i) {
        ASSERT_EQ(probes[i]->Ask("mutex " + mutex(i + 1) + " 0").rfind("ok 1", 0), 0u);
        answers.push_back(probes[i]->Send(std::string("wait 1 ") + testing_support::kInfinite));
        ASSERT_NE(testing_support::WaitUntilAsleep(probes[i]->Pid(), probes[i]->Pid()), -1);
    }
    const ChildOutcome look = Look();
    const auto notes = NotesByObject(look.out);
    // Behind each sleeper: every owner in turn, to the end of the chain.
    for (std::size_t i = 0; i < waiting; ++i) {
        const std::vector<std::string>& shown = notes.at(mutex(i + 1));
        ASSERT_EQ(shown.size(), 1u) << look.out;
        EXPECT_EQ(shown.front().rfind("waiting: " + thread(i) + " for ", 0), 0u) << shown.front();
        std::string behind;
        std::set<std::size_t> seen{i};
        for (std::size_t owner = (i + 1) % n;; owner = (owner + 1) % n) {
            behind += (behind.empty() ? "; behind " : ", behind ") + thread(owner);
            const bool sleeps = owner < waiting;
            if (sleeps) behind += ", waiting for mutex \"" + mutex(owner + 1) + "\"";
            if (!seen.insert(owner).second || !sleeps) break;
        }
        if (chain.closed) behind += ": a deadlock";
        EXPECT_NE(shown.front().find(behind), std::string::npos)
            << shown.front() << "\nwanted: " << behind;
    }
    if (chain.closed) {
        EXPECT_EQ(look.exitStatus, kDeadlockStatus) << look.err;
        std::string line = "named_objects: deadlock: ";
        for (std::size_t k = 0; k < n; ++k) {
            line += (k == 0 ? "" : ", owned by ") + thread(k) +
                    (k == 0 ? " waits for mutex \"" : ", which waits for mutex \"") + mutex(k + 1) +
                    "\"";
        }
        line += ", owned by thread " + std::to_string(probes[0]->Pid()) + "\n";
        // Probes started in turn have ids in turn, unless the ids came round.
        if (std::is_sorted(probes.begin(), probes.end(),
                           [](const auto& a, const auto& b) { return a->Pid() < b->Pid(); })) {
            EXPECT_EQ(look.err, line);
        }
        const ChildOutcome json = Look({"--json"});
        EXPECT_EQ(json.exitStatus, kDeadlockStatus);
        EXPECT_EQ(json.err, look.err);
        EXPECT_NE(json.out.find("\"deadlocked\": true"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("\"deadlocked\": false"), std::string::npos) << json.out;
    } else {
        EXPECT_EQ(look.exitStatus, 0) << look.err;
        EXPECT_EQ(look.err, "");
    }
    // Every line within a narrow terminal's width, the sleepers' included.
    setenv("COLUMNS", "60", 1);
    const ChildOutcome narrow = Look();
    unsetenv("COLUMNS");
    std::istringstream lines(narrow.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 60u) << narrow.out;
}

INSTANTIATE_TEST_SUITE_P(Chains, WaitChainView,
                         testing::Values(ChainCase{"TwoProcesses", 2, true},
                                         ChainCase{"ThreeProcesses", 3, true},
                                         ChainCase{"ThreeProcessesNotClosed", 3, false}),
                         testing_support::RowName<ChainCase>);

// ---- Sleepers that go ----

struct SleeperKind {
    const char* name;
    const char* open;  // for both probes, %s the object's name
    bool ownedByHolder;
};

class GoneSleeper : public testing::TestWithParam<SleeperKind> {};

// A sleeper whose process is killed mid-wait leaves its record in the file;
// the view shows it no more, nor calls its record damaged.
TEST_P(GoneSleeper, IsShownWhileItSleepsAndNotOnceItsProcessIsKilled) {
    const SleeperKind& kind = GetParam();
    const testing_support::PrivateNamespace space;
    char open[64];
    std::snprintf(open, sizeof open, kind.open, "Gone");
    Probe holder;
    ASSERT_EQ(holder.Ask(open).rfind("ok 0", 0), 0u);
    if (kind.ownedByHolder) {
        ASSERT_EQ(holder.Ask("wait 0 0"), "object_0");
    }
    Probe sleeper;
    ASSERT_EQ(sleeper.Ask(open).rfind("ok 0", 0), 0u);
    const pid_t thread = AsleepOn(sleeper, 0).thread;
    const std::string shown = Look().out;
    ASSERT_EQ(NotesByObject(shown)["Gone"].size(), 1u) << shown;
    EXPECT_EQ(NotesByObject(shown)["Gone"].front().rfind(
                  "waiting: " + ProbeThread(thread, sleeper.Pid()) + " for ", 0),
              0u)
        << shown;
    EXPECT_NE(Look({"--json"}).out.find("\"sleepers\": [{\"thread\": " + std::to_string(thread)),
              std::string::npos);
    sleeper.Kill();
    const ChildOutcome after = Look();
    EXPECT_EQ(after.exitStatus, 0);
    EXPECT_TRUE(NotesByObject(after.out)["Gone"].empty()) << after.out;
    EXPECT_NE(Look({"--json"}).out.find("\"sleepers\": [], "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GoneSleeper,
                         testing::Values(SleeperKind{"ManualResetEvent", "event %s 1 0", false},
                                         SleeperKind{"AutoResetEvent", "event %s 0 0", false},
                                         SleeperKind{"Mutex", "mutex %s 0", true},
                                         SleeperKind{"Semaphore", "semaphore %s 0 1", false}),
                         testing_support::RowName<SleeperKind>);

// Every record taken by a process that is then killed: the next sleeper
// takes the gone one's records back and is named.
TEST(NamedObjectsWaits, ASleeperFindingEveryRecordAGoneProcesssTakesThemBack) {
    const testing_support::PrivateNamespace space;
    Probe owner;
    testing_support::OpenAndTake(owner, testing_support::kMutex, "Full");
    const std::string path = space.Path() + "/Full";
    const std::size_t ownersLocks = LocksOn(path);
    {
        Probe crowd;
        ASSERT_EQ(crowd.Ask("mutex Full 0").rfind("ok 0", 0), 0u);
        for (int i = 0; i < 33; ++i) AsleepOn(crowd, 0);
        const auto notes = NotesByObject(Look().out)["Full"];
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const std::string& note) {
                                    return note.rfind("waiting: thread", 0) == 0;
                                }),
                  32);
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back(), "waiting: perhaps more, past the threads its records name");
        crowd.Kill();
    }
    // The kernel lets go of a killed process's locks a moment after its end
    // is reported (tens of milliseconds on a busy machine); a sleeper before
    // then finds the records still a live holder's.
    const auto killed = std::chrono::steady_clock::now();
    while (LocksOn(path) != ownersLocks && std::chrono::steady_clock::now() - killed < 10s) {
        std::this_thread::sleep_for(1ms);
    }
    Probe later;
    ASSERT_EQ(later.Ask("mutex Full 0").rfind("ok 0", 0), 0u);
    const pid_t thread = AsleepOn(later, 0).thread;
    const std::string shown = Look().out;
    const auto notes = NotesByObject(shown)["Full"];
    ASSERT_EQ(notes.size(), 1u) << shown;
    EXPECT_EQ(notes.front().rfind("waiting: " + ProbeThread(thread, later.Pid()), 0), 0u)
        << notes.front();
}

TEST(NamedObjectsWaits, WatchShowsASleeperComeAndGo) {
    const testing_support::PrivateNamespace space;
    Probe holder;
    ASSERT_EQ(holder.Ask("event Watched 1 0").rfind("ok 0", 0), 0u);
    ChildProcess watch(Program("named_objects"), {"--watch", "0.05"});
    ASSERT_TRUE(watch.WaitForOutput("Watched", 10s));
    Probe sleeper;
    ASSERT_EQ(sleeper.Ask("event Watched 1 0").rfind("ok 0", 0), 0u);
    const ProbeSleeper asleep = AsleepOn(sleeper, 0);
    const std::string waiting = "waiting: " + ProbeThread(asleep.thread, sleeper.Pid());
    EXPECT_TRUE(watch.WaitForOutput(waiting, 10s));
    ASSERT_EQ(holder.Ask("set 0"), "ok");
    EXPECT_EQ(sleeper.Ask("woken " + asleep.index + " 10000"), "object_0");
    // The frames in turn, each from its home-and-clear to the next one's: one
    // that names the sleeper, and later a whole one with the object and no
    // sleeper.
    const std::string home = "\x1b[H\x1b[2J";
    bool namedOnce = false;
    bool gone = false;
    std::string frame;
    const auto started = std::chrono::steady_clock::now();
    while (!gone && std::chrono::steady_clock::now() - started < 10s) {
        const std::string line = watch.NextLine(1s);
        if (line.find(home) != std::string::npos) {
            namedOnce |= frame.find(waiting) != std::string::npos;
            gone = namedOnce && frame.find("Watched") != std::string::npos &&
                   frame.find("waiting:") == std::string::npos;
            frame.clear();
        }
        frame += line + "\n";
    }
    EXPECT_TRUE(namedOnce);
    EXPECT_TRUE(gone) << frame;
    watch.Signal(SIGINT);
    watch.Finish(10s);
}

// ---- Records written over ----

// Where, in the file at `path`, the record of the sleep of thread `thread`
// begins: its claim, which a recorded one marks in its lowest bits, comes
// before the thread.
std::optional<std::size_t> RecordOf(const std::string& path, pid_t thread) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (std::size_t at = 4; at + 8 <= bytes.size(); at += 4) {
        std::uint32_t claim = 0;
        std::uint32_t named = 0;
        std::memcpy(&claim, bytes.data() + at - 4, 4);
        std::memcpy(&named, bytes.data() + at, 4);
        if (named == static_cast<std::uint32_t>(thread) && (claim & 3) == 1) return at - 4;
    }
    return std::nullopt;
}

void WriteWord(const std::string& path, std::size_t offset, std::uint32_t value) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Where a sleeper's record is: its object's file, and the record's offset in it.
struct RecordAt {
    std::string path;
    std::size_t offset = 0;
};

// Opens the mutex `name` in `sleeper`, puts a thread of it to sleep on it,
// and finds that sleep's record.
std::optional<RecordAt> RecordedSleepOn(const testing_support::PrivateNamespace& space,
                                        Probe& sleeper, const std::string& name) {
    EXPECT_EQ(sleeper.Ask("mutex " + name + " 0").rfind("ok 0", 0), 0u);
    const pid_t thread = AsleepOn(sleeper, 0).thread;
    const std::string path = space.Path() + "/" + name;
    const auto offset = RecordOf(path, thread);
    if (!offset) return std::nullopt;
    return RecordAt{path, *offset};
}

struct Overwrite {
    const char* name;
    // The word at `offset` from the record's start, and what it becomes,
    // given the word as it was.
    std::size_t offset;
    std::uint32_t (*value)(std::uint32_t was);
    const char* says;  // %d the thread written, where the record names one
};

class OverwrittenRecord : public testing::TestWithParam<Overwrite> {};

// A record written over by another process of the user: the view says what
// is wrong with it and names no sleeper from it.
TEST_P(OverwrittenRecord, IsReportedAndNotBelieved) {
    const Overwrite& row = GetParam();
    const testing_support::PrivateNamespace space;
    Probe owner;
    testing_support::OpenAndTake(owner, testing_support::kMutex, "Written");
    Probe sleeper;
    const auto record = RecordedSleepOn(space, sleeper, "Written");
    ASSERT_TRUE(record);
    const std::string& path = record->path;
    std::uint32_t was = 0;
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(record->offset + row.offset));
        in.read(reinterpret_cast<char*>(&was), sizeof was);
    }
    WriteWord(path, record->offset + row.offset, row.value(was));
    char says[160];
    std::snprintf(says, sizeof says, row.says, static_cast<int>(getpid()));
    const ChildOutcome look = Look();
    EXPECT_EQ(look.exitStatus, 0) << look.err;
    const auto notes = NotesByObject(look.out)["Written"];
    ASSERT_EQ(notes.size(), 1u) << look.out;
    EXPECT_EQ(notes.front().rfind("not believed: sleeper record ", 0), 0u) << notes.front();
    EXPECT_NE(notes.front().find(says), std::string::npos) << notes.front();
    EXPECT_NE(Look({"--json"}).out.find(std::string("\"damagedRecords\": [\"sleeper record ")),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Records, OverwrittenRecord,
    testing::Values(
        // This test's own process: a live thread of the user that does not
        // have the object open.
        Overwrite{"ThreadOfNoHolder", 4,
                  [](std::uint32_t) { return static_cast<std::uint32_t>(getpid()); },
                  "names thread %d, no thread of a process that has the object open"},
        Overwrite{"ThreadZero", 4, [](std::uint32_t) { return std::uint32_t{0}; },
                  "names thread 0, no thread of a process that has the object open"},
        Overwrite{"StateNoWaitWrites", 0, [](std::uint32_t was) { return was | 3; },
                  "is in a state no wait writes"}),
    testing_support::RowName<Overwrite>);

// A record written over to close a ring of waits is followed nowhere: with
// it believed, A waits behind B, and B, as the record says, behind A.
TEST(NamedObjectsWaits, ARecordWrittenOverToCloseARingMakesNoDeadlock) {
    const testing_support::PrivateNamespace space;
    Probe a;
    Probe b;
    testing_support::OpenAndTake(a, testing_support::kMutex, "HeldByA");
    testing_support::OpenAndTake(b, testing_support::kMutex, "HeldByB");
    ASSERT_EQ(a.Ask("mutex HeldByB 0").rfind("ok 1", 0), 0u);
    auto wait = a.Send(std::string("wait 1 ") + testing_support::kInfinite);
    const AtEnd killA([&] { a.Signal(SIGKILL); });
    ASSERT_NE(testing_support::WaitUntilAsleep(a.Pid(), a.Pid()), -1);
    // A third process's sleep on A's mutex, written over to name B's thread.
    Probe third;
    const auto record = RecordedSleepOn(space, third, "HeldByA");
    ASSERT_TRUE(record);
    WriteWord(record->path, record->offset + 4, static_cast<std::uint32_t>(b.Pid()));
    const ChildOutcome look = Look();
    EXPECT_EQ(look.exitStatus, 0) << look.err;
    EXPECT_EQ(look.err, "");
    const auto notes = NotesByObject(look.out)["HeldByA"];
    ASSERT_EQ(notes.size(), 1u) << look.out;
    EXPECT_NE(notes.front().find("names thread " + std::to_string(b.Pid())), std::string::npos)
        << notes.front();
}

}  // namespace
