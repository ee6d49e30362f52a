// A team: the threads or processes that take part in one measured run, and
// what each of them measures. Every member runs the same registered loop; as
// a process it is this binary started again (fork, then exec of itself), so
// that a child never inherits a copy of the parent's threads' state. The
// members share one block, a MAP_SHARED mapping of a file in the run's private
// directory, which holds their start signal, the words the mechanism under
// test needs and each member's tally.
#pragma once

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "ticket_lock.h"

namespace benchmark {
class State;
}

namespace bench {

inline std::uint64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Durations in nanoseconds, counted in buckets 1/16 of an octave wide (values
// under 16 ns exactly), so that a quantile is known within about 6 %.
class Histogram {
  public:
    void Add(std::uint64_t ns) {
        ++counts_[Bucket(ns)];
        if (ns > max_) max_ = ns;
    }
    void Merge(const Histogram& other);
    // The middle of the bucket that holds the q-quantile; 0 when empty.
    double Quantile(double q) const;
    std::uint64_t Max() const { return max_; }

  private:
    static constexpr int kSubBits = 4;
    static std::size_t Bucket(std::uint64_t ns) {
        if (ns < (1u << kSubBits)) return static_cast<std::size_t>(ns);
        const int octave = 63 - __builtin_clzll(ns);
        return (static_cast<std::size_t>(octave - kSubBits + 1) << kSubBits) |
               static_cast<std::size_t>((ns >> (octave - kSubBits)) & ((1u << kSubBits) - 1));
    }
    std::array<std::uint64_t, 64 << kSubBits> counts_{};
    std::uint64_t max_ = 0;
};

// What one member measured over its timed part.
struct alignas(64) Tally {
    std::uint64_t startNs = 0;
    std::uint64_t endNs = 0;
    std::uint64_t cpuNs = 0;
    // Operations done, where members do different numbers of them.
    std::uint64_t operations = 0;
    Histogram latency;
};

enum class Across { kThreads, kProcesses };

inline constexpr int kMaxMembers = 8;
inline constexpr std::size_t kNameLength = 96;

// A word and a time stamp alone on a cache line.
struct alignas(64) Line {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint64_t> stamp{0};
};

struct TeamBlock {
    char loop[64] = {};
    Across across = Across::kThreads;
    int members = 0;
    // Rounds of a ring, or operations of each member of a contention run.
    std::uint64_t count = 0;
    // How long each member of a contention run holds the lock, busy.
    std::uint64_t holdNs = 0;
    std::atomic<std::uint32_t> ready{0};
    std::atomic<std::uint32_t> go{0};
    std::atomic<std::uint32_t> failed{0};
    // Names of the named objects the members open.
    wchar_t names[kMaxMembers][kNameLength] = {};
    char semaphoreName[kNameLength] = {};
    // Per member: the mechanism's own futex word, and the time its turn was passed.
    std::array<Line, kMaxMembers> words;
    std::array<Line, kMaxMembers> stamps;
    // How many members are inside the contended lock at once.
    alignas(64) std::atomic<std::uint32_t> inside{0};
    alignas(64) pthread_mutex_t mutex;
    TicketLock ticket;
    std::array<Tally, kMaxMembers> tallies;
};

// A new block in a new file of the private directory, unlinked when it goes.
class TeamMapping {
  public:
    TeamMapping();
    ~TeamMapping();
    TeamMapping(const TeamMapping&) = delete;
    TeamMapping& operator=(const TeamMapping&) = delete;

    TeamBlock& Block() { return *block_; }
    int Descriptor() const { return fd_; }

  private:
    int fd_ = -1;
    TeamBlock* block_ = nullptr;
};

// A member's body. `context` is the object the parent built when the members
// are its threads, and null in a child process, which builds its own.
using MemberLoop = void (*)(TeamBlock& block, int member, void* context);

// Registers `loop` under `name`, for use in a namespace-scope initialiser.
bool RegisterMemberLoop(const char* name, MemberLoop loop);

// Runs `members` members of the loop registered as `loop`, as threads or child
// processes, lets them all start at once and waits until they end. Returns
// false when a member failed.
bool RunTeam(TeamMapping& mapping, const char* loop, int members, Across across, void* context);

// Called by each member once it is set up: waits until every member is.
void AwaitStart(TeamBlock& block);
// The processor time this member has used: the thread's, or the child's.
std::uint64_t MemberCpuNs(const TeamBlock& block);
// Marks the run failed; the benchmark then reports an error.
void MemberFailed(TeamBlock& block);

// A member's timed part when it is one call over and over: waits until every
// member is set up, then makes `call` block.count times, keeping in the
// member's tally its span, its processor time and each call's latency. A call
// that returns false marks the run failed and ends it.
template <typename Call>
void TimeEachCall(TeamBlock& block, int member, Call call) {
    Tally& tally = block.tallies[static_cast<std::size_t>(member)];
    AwaitStart(block);
    tally.cpuNs = MemberCpuNs(block);
    tally.startNs = NowNs();
    for (std::uint64_t i = 0; i < block.count; ++i) {
        const std::uint64_t asked = NowNs();
        if (!call()) {
            MemberFailed(block);
            break;
        }
        tally.latency.Add(NowNs() - asked);
    }
    tally.endNs = NowNs();
    tally.cpuNs = MemberCpuNs(block) - tally.cpuNs;
}

// Reports a team's figures for `operations` operations (hand-offs or lock
// pairs): real time is the span from the first member's start to the last
// one's end, and the counters are wall_ns, cpu_ns (every member's processor
// time summed), per operation, and the latency quantiles p50_ns, p99_ns and max_ns.
void ReportTeam(benchmark::State& state, const TeamBlock& block, std::uint64_t operations);

// The run's private directory: a new 0700 directory under /dev/shm that the
// layer's namespace is placed in, removed at the end of the run.
const std::string& PrivateDirectory();
// Makes the directory (or, in a child, adopts the parent's) and points the
// layer at it.
void UsePrivateNamespace(bool child);
void RemovePrivateDirectory();

// A child's entry: `layer_bench --bench-child <descriptor> <member>`.
inline constexpr const char* kChildFlag = "--bench-child";
int ChildMain(int argc, char** argv);

}  // namespace bench
