// How soon a thread asleep on a named semaphore has the unit that another
// process held, after that process releases it, is killed (SIGKILL) or calls
// exec: from the instant the parent sets the holder going (or kills it) to the
// waiter's return, p50 and p99 over the iterations. The holder is a fork()
// child that opens the name as a holder of its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform.h"
#include "unique_name.h"

namespace {

enum class Ending { kRelease, kKill, kExec };

using Clock = std::chrono::steady_clock;

// The child: takes the unit, says so, then on a byte releases it or execs.
[[noreturn]] void Hold(const std::wstring& name, Ending ending, int ready, int go) {
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    const char taken =
        semaphore != nullptr && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0 ? 'y' : 'n';
    if (write(ready, &taken, 1) != 1) _exit(1);
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(1);
    if (ending == Ending::kExec) {
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(1);
    }
    ReleaseSemaphore(semaphore, 1, nullptr);
    pause();
    _exit(0);
}

void UnitReturn(benchmark::State& state, Ending ending) {
    const std::wstring name = bench::UniqueName(L"unit-return");
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    std::vector<double> latenciesUs;
    for (auto _ : state) {
        int ready[2];
        int go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const pid_t child = fork();
        if (child == 0) Hold(name, ending, ready[1], go[0]);
        char taken = 0;
        if (child < 0 || read(ready[0], &taken, 1) != 1 || taken != 'y') {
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
        // Long enough for the waiter to be asleep, in the middle of a slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Clock::time_point start = Clock::now();
        if (ending == Ending::kKill) {
            kill(child, SIGKILL);
        } else if (write(go[1], "g", 1) != 1) {
            state.SkipWithError("write");
        }
        waiter.join();
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        if (!obtained.load()) {
            state.SkipWithError("the waiter never had the unit");
            break;
        }
        const std::chrono::duration<double> took = when - start;
        state.SetIterationTime(took.count());
        latenciesUs.push_back(took.count() * 1e6);
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
    CloseHandle(semaphore);
    if (latenciesUs.empty()) return;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    state.counters["p50_us"] = latenciesUs[latenciesUs.size() / 2];
    state.counters["p99_us"] = latenciesUs[latenciesUs.size() * 99 / 100];
    state.counters["max_us"] = latenciesUs.back();
}

[[maybe_unused]] const bool kRegistered = [] {
    const std::pair<const char*, Ending> endings[] = {{"unit_return/release", Ending::kRelease},
                                                      {"unit_return/sigkill", Ending::kKill},
                                                      {"unit_return/exec", Ending::kExec}};
    for (const auto& [name, ending] : endings) {
        benchmark::RegisterBenchmark(name, UnitReturn, ending)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(200)
            ->Repetitions(1);
    }
    return true;
}();

}  // namespace
