/*
 * Runs one measured team from start to report. RunTeam fills the shared block, starts the members,
 * holds them at a common gate and then collects their results. Each member goes through RunMember,
 * which finds its loop by the name in the block, since a parent's function pointer need not be
 * valid in a newly executed process. UsePrivateNamespace has to run before the first TeamMapping,
 * whose file lies in that directory, and ReportTeam needs the tallies of a finished run.
 */
#include "team.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "shared_futex.h"

namespace bench {

namespace {

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::exit(EXIT_FAILURE);
}

// A function-local static exists from its first use, so namespace-scope initialisers in other
// source files can register loops in whatever order they run.
std::map<std::string, MemberLoop>& Loops() {
    static std::map<std::string, MemberLoop> s_loops;
    return s_loops;
}

std::string& Directory() {
    static std::string s_directory;
    return s_directory;
}

// A dying child wakes nobody, so RunTeam's wait on `ready` ends after this 0.1 s to look for one.
constexpr long kReadyPollNs = 100000000;

constexpr const char* kDirectoryVariable = "SYNC_DEMOS_NAMESPACE";

TeamBlock* Map(int fd) {
    void* mapping = mmap(nullptr, sizeof(TeamBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) Fail("cannot map the team's block");
    return static_cast<TeamBlock*>(mapping);
}

// Starts a copy of this binary as member `member`; only async-signal-safe
// calls run between fork and exec.
pid_t StartChild(int fd, int member) {
    const std::string descriptor = std::to_string(fd);
    const std::string index = std::to_string(member);
    char* const argv[] = {const_cast<char*>("layer_bench"), const_cast<char*>(kChildFlag),
                          const_cast<char*>(descriptor.c_str()), const_cast<char*>(index.c_str()),
                          nullptr};
    const pid_t child = fork();
    if (child == 0) {
        // The descriptor is opened close-on-exec; clearing the flag here, in the child alone, lets
        // it survive this exec while the parent's stays marked.
        fcntl(fd, F_SETFD, 0);
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    return child;
}

void RunMember(TeamBlock& block, int member, void* context) {
    const auto found = Loops().find(block.loop);
    // An unknown name still passes the gate, so that `ready` reaches the member count and RunTeam
    // does not wait for ever.
    if (found == Loops().end()) {
        MemberFailed(block);
        AwaitStart(block);
        return;
    }
    found->second(block, member, context);
}

}  // namespace

void Histogram::Merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    max_ = std::max(max_, other.max_);
}

double Histogram::Quantile(double q) const {
    std::uint64_t total = 0;
    for (std::uint64_t count : counts_) total += count;
    if (total == 0) return 0;
    // Rank of the wanted sample, counted from 1: with 200 samples, q = 0.99 gives 197 + 1 = 198.
    const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < counts_.size(); ++bucket) {
        seen += counts_[bucket];
        if (seen < wanted) continue;
        if (bucket < (1u << kSubBits)) return static_cast<double>(bucket);
        // Undoes Bucket: 100 ns was counted in bucket 57, so shift is 3 - 1 = 2, low is (16 | 9)
        // << 2 = 100 and the middle is 102, cut to `max_` if nothing that long was seen.
        const int shift = static_cast<int>(bucket >> kSubBits) - 1;
        const auto low =
            static_cast<double>(((1u << kSubBits) | (bucket & ((1u << kSubBits) - 1))) << shift);
        return std::min(low + static_cast<double>(1u << shift) / 2, static_cast<double>(max_));
    }
    return static_cast<double>(max_);
}

TeamMapping::TeamMapping() {
    static std::atomic<unsigned> s_files{0};
    const std::string path = PrivateDirectory() + "/team-" + std::to_string(s_files.fetch_add(1));
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ == -1 || ftruncate(fd_, sizeof(TeamBlock)) != 0) Fail("cannot make the team's file");
    // The name is needed only for the open; the file lives on through the descriptor and the
    // mappings, and goes with the last of them.
    unlink(path.c_str());
    block_ = new (Map(fd_)) TeamBlock();
}

TeamMapping::~TeamMapping() {
    block_->~TeamBlock();
    munmap(block_, sizeof(TeamBlock));
    close(fd_);
}

bool RegisterMemberLoop(const char* name, MemberLoop loop) {
    Loops()[name] = loop;
    return true;
}

bool RunTeam(TeamMapping& mapping, const char* loop, int members, Across across, void* context) {
    TeamBlock& block = mapping.Block();
    std::snprintf(block.loop, sizeof block.loop, "%s", loop);
    block.across = across;
    block.members = members;
    std::vector<std::thread> threads;
    std::vector<pid_t> children;
    for (int member = 0; member < members; ++member) {
        if (across == Across::kThreads) {
            threads.emplace_back(RunMember, std::ref(block), member, context);
        } else {
            const pid_t child = StartChild(mapping.Descriptor(), member);
            if (child == -1) Fail("cannot start a member process");
            children.push_back(child);
        }
    }
    // Every member sleeps on `go` until all are ready, so none starts early. A
    // child that ends before it is ready (one that cannot start) ends the run.
    for (std::uint32_t seen = block.ready.load(); seen < static_cast<std::uint32_t>(members);
         seen = block.ready.load()) {
        // Returns at once if `ready` has moved past `seen`, so an arrival between the load and the
        // wait is not missed.
        SharedFutexWait(block.ready, seen, kReadyPollNs);
        if (std::any_of(children.begin(), children.end(),
                        [](pid_t child) { return waitpid(child, nullptr, WNOHANG) == child; })) {
            for (pid_t child : children) kill(child, SIGKILL);
            for (pid_t child : children) waitpid(child, nullptr, 0);
            return false;
        }
    }
    // The store comes before the wake: a member that tests `go` late sees 1 and does not sleep.
    block.go.store(1);
    SharedFutexWake(block.go, kMaxMembers);
    for (std::thread& thread : threads) thread.join();
    for (pid_t child : children) {
        int status = 0;
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
        // Also catches a child that crashed or was killed before it could mark the block itself.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) block.failed.store(1);
    }
    return block.failed.load() == 0;
}

void AwaitStart(TeamBlock& block) {
    block.ready.fetch_add(1);
    // One wake is enough for RunTeam, which sleeps on `ready`; the loop below is there because a
    // futex wait can return with `go` still 0.
    SharedFutexWake(block.ready, 1);
    while (block.go.load() == 0) SharedFutexWait(block.go, 0);
}

std::uint64_t MemberCpuNs(const TeamBlock& block) {
    timespec used{};
    // Member threads share one process clock, which would count the whole team for each of them.
    clock_gettime(
        block.across == Across::kThreads ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID,
        &used);
    return static_cast<std::uint64_t>(used.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(used.tv_nsec);
}

void MemberFailed(TeamBlock& block) { block.failed.store(1); }

void ReportTeam(benchmark::State& state, const TeamBlock& block, std::uint64_t operations) {
    std::uint64_t start = UINT64_MAX, end = 0, cpu = 0;
    Histogram latency;
    for (int member = 0; member < block.members; ++member) {
        const Tally& tally = block.tallies[static_cast<std::size_t>(member)];
        start = std::min(start, tally.startNs);
        end = std::max(end, tally.endNs);
        cpu += tally.cpuNs;
        latency.Merge(tally.latency);
    }
    const double wall = static_cast<double>(end - start);
    const auto iterations = static_cast<double>(state.max_iterations);
    // No work runs here: each iteration gets an equal share of the span, so a 2 ms run over 1000
    // iterations reports 2 us each.
    for (auto _ : state) state.SetIterationTime(wall / 1e9 / iterations);
    const auto perOperation = static_cast<double>(std::max<std::uint64_t>(operations, 1));
    state.counters["wall_ns"] = wall / perOperation;
    state.counters["cpu_ns"] = static_cast<double>(cpu) / perOperation;
    state.counters["p50_ns"] = latency.Quantile(0.5);
    state.counters["p99_ns"] = latency.Quantile(0.99);
    state.counters["max_ns"] = static_cast<double>(latency.Max());
}

const std::string& PrivateDirectory() { return Directory(); }

void UsePrivateNamespace(bool child) {
    if (child) {
        const char* inherited = std::getenv(kDirectoryVariable);
        if (inherited == nullptr) Fail("a member process has no private namespace");
        Directory() = inherited;
    } else {
        char pattern[] = "/dev/shm/layer-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) Fail("cannot make the private namespace");
        Directory() = pattern;
        // Exec keeps the environment, which is how a child finds the directory.
        setenv(kDirectoryVariable, pattern, 1);
    }
}

void RemovePrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(Directory(), ignored);
}

int ChildMain(int argc, char** argv) {
    if (argc != 4) return 2;
    UsePrivateNamespace(true);
    const int fd = std::atoi(argv[2]);
    const int member = std::atoi(argv[3]);
    TeamBlock& block = *Map(fd);
    close(fd);
    // Leaving before `ready` is raised lets RunTeam's poll notice the exit and end the run.
    if (member < 0 || member >= block.members) return 2;
    RunMember(block, member, nullptr);
    return block.failed.load() == 0 ? 0 : 1;
}

}  // namespace bench
