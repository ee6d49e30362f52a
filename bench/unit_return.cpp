// A thread asleep on a named semaphore whose units other processes hold.
//
// unit_return/ENDING[/behind_live_holders]: how soon the sleeper has the unit
// that another process held, after that process releases it, is killed
// (SIGKILL) or calls exec: from the instant the parent sets the holder going
// (or kills it) to the waiter's return, p50, p99 and the longest over the
// iterations; alone, or with 255 more processes each holding a unit of their
// own all the while (the sleeper must tell the one that ended from the live).
//
// live_holders/wait_cpu: the processor time that a wait of one second takes
// while 256 live processes hold every unit (the wait times out).
//
// Each holder is a fork() child that opens the name as a holder of its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "unique_name.h"

namespace {

enum class Ending { kRelease, kKill, kExec };

using Clock = std::chrono::steady_clock;

constexpr int kLiveHolders = 255;

// The child: takes a unit, says so, then on a byte (or the pipe's end)
// releases it, execs or ends, as `ending` says; a live holder only waits for
// the pipe's end.
[[noreturn]] void Hold(const std::wstring& name, LONG maximum, Ending ending, int ready, int go) {
    HANDLE semaphore = CreateSemaphoreW(nullptr, maximum, maximum, name.c_str());
    const char taken =
        semaphore != nullptr && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0 ? 'y' : 'n';
    if (write(ready, &taken, 1) != 1) _exit(1);
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(0);
    if (ending == Ending::kExec) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(1);
    }
    ReleaseSemaphore(semaphore, 1, nullptr);
    pause();
    _exit(0);
}

// A forked holder of one unit; `go` tells it to act, and closing it ends a
// live one.
struct Holder {
    pid_t pid = -1;
    int go = -1;
};

Holder StartHolder(const std::wstring& name, LONG maximum, Ending ending) {
    int ready[2];
    int go[2];
    if (pipe(ready) != 0) return {};
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
        Hold(name, maximum, ending, ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);
    char taken = 0;
    const bool holds = child > 0 && read(ready[0], &taken, 1) == 1 && taken == 'y';
    close(ready[0]);
    if (!holds) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(go[1]);
        return {};
    }
    return {child, go[1]};
}

void EndHolder(Holder& holder) {
    if (holder.pid <= 0) return;
    close(holder.go);
    kill(holder.pid, SIGKILL);
    waitpid(holder.pid, nullptr, 0);
    holder = {};
}

// `count` processes that each hold a unit of `name` until this ends.
class LiveHolders {
  public:
    LiveHolders(const std::wstring& name, LONG maximum, int count) {
        for (int i = 0; i < count; ++i) {
            holders_.push_back(StartHolder(name, maximum, Ending::kRelease));
            if (holders_.back().pid <= 0) return;
        }
        complete_ = true;
    }
    ~LiveHolders() {
        for (Holder& holder : holders_) EndHolder(holder);
    }
    LiveHolders(const LiveHolders&) = delete;
    LiveHolders& operator=(const LiveHolders&) = delete;
    bool Complete() const { return complete_; }

  private:
    std::vector<Holder> holders_;
    bool complete_ = false;
};

void ReportQuantiles(benchmark::State& state, std::vector<double> latenciesNs) {
    if (latenciesNs.empty()) return;
    std::sort(latenciesNs.begin(), latenciesNs.end());
    state.counters["p50_ns"] = latenciesNs[latenciesNs.size() / 2];
    state.counters["p99_ns"] = latenciesNs[latenciesNs.size() * 99 / 100];
    state.counters["max_ns"] = latenciesNs.back();
}

void UnitReturn(benchmark::State& state, Ending ending, int beside) {
    const std::wstring name = bench::UniqueName(L"unit-return");
    const LONG maximum = beside + 1;
    HANDLE semaphore = CreateSemaphoreW(nullptr, maximum, maximum, name.c_str());
    LiveHolders live(name, maximum, beside);
    if (!live.Complete()) {
        state.SkipWithError("a live holder did not take its unit");
        CloseHandle(semaphore);
        return;
    }
    // The one unit the live holders leave is the one each iteration's holder takes.
    std::vector<double> latenciesNs;
    std::mt19937 random(1);
    std::uniform_int_distribution<int> delayUs(5000, 10000);
    for (auto _ : state) {
        Holder holder = StartHolder(name, maximum, ending);
        if (holder.pid <= 0) {
            state.SkipWithError("the holder did not take the unit");
            break;
        }
        std::atomic<bool> obtained{false};
        Clock::time_point when{};
        std::thread waiter([&] {
            if (WaitForSingleObject(semaphore, 10000) == WAIT_OBJECT_0) {
                when = Clock::now();
                obtained.store(true);
            }
        });
        // Long enough for the waiter to be asleep, at any point of a slice.
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        const Clock::time_point start = Clock::now();
        if (ending == Ending::kKill) {
            kill(holder.pid, SIGKILL);
        } else if (write(holder.go, "g", 1) != 1) {
            state.SkipWithError("write");
        }
        waiter.join();
        EndHolder(holder);
        if (!obtained.load()) {
            state.SkipWithError("the waiter never had the unit");
            break;
        }
        const std::chrono::duration<double> took = when - start;
        state.SetIterationTime(took.count());
        latenciesNs.push_back(took.count() * 1e9);
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
    CloseHandle(semaphore);
    ReportQuantiles(state, std::move(latenciesNs));
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void WaitCpuBehindLiveHolders(benchmark::State& state) {
    const std::wstring name = bench::UniqueName(L"live-holders");
    const LONG maximum = kLiveHolders + 1;
    HANDLE semaphore = CreateSemaphoreW(nullptr, maximum, maximum, name.c_str());
    LiveHolders live(name, maximum, kLiveHolders + 1);
    if (!live.Complete()) {
        state.SkipWithError("a live holder did not take its unit");
        CloseHandle(semaphore);
        return;
    }
    for (auto _ : state) {
        const double before = ThreadCpuSeconds();
        const DWORD result = WaitForSingleObject(semaphore, 1000);
        const double used = ThreadCpuSeconds() - before;
        if (result != WAIT_TIMEOUT) {
            state.SkipWithError("the wait did not time out");
            break;
        }
        state.SetIterationTime(used);
    }
    CloseHandle(semaphore);
}

[[maybe_unused]] const bool kRegistered = [] {
    const std::pair<const char*, Ending> endings[] = {{"unit_return/release", Ending::kRelease},
                                                      {"unit_return/sigkill", Ending::kKill},
                                                      {"unit_return/exec", Ending::kExec}};
    for (const auto& [name, ending] : endings) {
        for (const int beside : {0, kLiveHolders}) {
            const std::string label =
                std::string(name) + (beside == 0 ? "" : "/behind_live_holders");
            benchmark::RegisterBenchmark(label.c_str(), UnitReturn, ending, beside)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(200);
        }
    }
    benchmark::RegisterBenchmark("live_holders/wait_cpu", WaitCpuBehindLiveHolders)
        ->UseManualTime()
        ->Iterations(2);
    return true;
}();

}  // namespace
