// How soon a thread asleep on a named semaphore has the unit that a live
// process releases (from the release to the wait's return, p50, p99 and the
// longest): behind_stopped_holder while a stopped process holds the
// semaphore's release lock and a killed holder's unit waits for that lock to
// be recovered, alone without either. Every process but this one is a fork()
// child that opens the name itself.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "linux/internal/semaphore_testing.h"
#include "platform.h"
#include "unique_name.h"

namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A forked process that works the semaphore on one-byte commands and answers
// each with one byte.
class Child {
  public:
    template <typename Serve>
    explicit Child(Serve serve) {
        int commands[2];
        int answers[2];
        if (pipe(commands) != 0 || pipe(answers) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(commands[1]);
            close(answers[0]);
            serve(commands[0], answers[1]);
            _exit(0);
        }
        close(commands[0]);
        close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(commands_);
        close(answers_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Sends a command and waits for its answer; false when none came.
    bool Ask(char command) const {
        char answer = 0;
        return pid_ > 0 && write(commands_, &command, 1) == 1 && read(answers_, &answer, 1) == 1 &&
               answer == 'y';
    }
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// Serves commands on `name`: 'o' opens it, 't' takes a unit, 'r' stores the
// time in `released` and releases one, 'l' takes the release lock and keeps it.
void Serve(const std::wstring& name, LONG maximum, std::atomic<std::int64_t>* released,
           int commands, int answers) {
    HANDLE semaphore = nullptr;
    for (char command = 0; read(commands, &command, 1) == 1;) {
        bool done = false;
        switch (command) {
            case 'o':
                semaphore = CreateSemaphoreW(nullptr, maximum, maximum, name.c_str());
                done = semaphore != nullptr;
                break;
            case 't':
                done = WaitForSingleObject(semaphore, INFINITE) == WAIT_OBJECT_0;
                break;
            case 'r':
                released->store(MonotonicNs());
                done = ReleaseSemaphore(semaphore, 1, nullptr) != FALSE;
                break;
            case 'l':
                done = linux_layer::testing::HoldReleaseLock(semaphore);
                break;
            default:
                break;
        }
        const char answer = done ? 'y' : 'n';
        if (write(answers, &answer, 1) != 1) return;
    }
}

void LiveReleaseWake(benchmark::State& state, bool behindStoppedHolder) {
    const std::wstring name = bench::UniqueName(L"stopped-lock-wake");
    const LONG maximum = behindStoppedHolder ? 2 : 1;
    auto* released = static_cast<std::atomic<std::int64_t>*>(
        mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (released == MAP_FAILED) {
        state.SkipWithError("mmap");
        return;
    }
    const auto serve = [&](int commands, int answers) {
        Serve(name, maximum, released, commands, answers);
    };
    HANDLE semaphore = CreateSemaphoreW(nullptr, maximum, maximum, name.c_str());
    Child live(serve), stopped(serve), killed(serve);
    bool ready = live.Ask('o');
    if (behindStoppedHolder) {
        ready = ready && killed.Ask('o') && killed.Ask('t') && stopped.Ask('o') && stopped.Ask('l');
        if (ready) {
            kill(stopped.Pid(), SIGSTOP);
            kill(killed.Pid(), SIGKILL);
        }
    }
    if (!ready) state.SkipWithError("the other processes did not get ready");
    std::vector<double> latenciesNs;
    for (auto _ : state) {
        if (!live.Ask('t')) {
            state.SkipWithError("the live process did not take the unit");
            break;
        }
        // Released once this thread has had the time to fall asleep.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            live.Ask('r');
        });
        const DWORD result = WaitForSingleObject(semaphore, 10000);
        const std::int64_t woken = MonotonicNs();
        releaser.join();
        if (result != WAIT_OBJECT_0) {
            state.SkipWithError("the wait did not obtain the unit");
            break;
        }
        const double tookNs = static_cast<double>(woken - released->load());
        state.SetIterationTime(tookNs * 1e-9);
        latenciesNs.push_back(tookNs);
        ReleaseSemaphore(semaphore, 1, nullptr);
    }
    if (behindStoppedHolder) kill(stopped.Pid(), SIGCONT);
    CloseHandle(semaphore);
    munmap(released, sizeof(std::atomic<std::int64_t>));
    if (latenciesNs.empty()) return;
    std::sort(latenciesNs.begin(), latenciesNs.end());
    state.counters["p50_ns"] = latenciesNs[latenciesNs.size() / 2];
    state.counters["p99_ns"] = latenciesNs[latenciesNs.size() * 99 / 100];
    state.counters["max_ns"] = latenciesNs.back();
}

[[maybe_unused]] const bool kRegistered = [] {
    for (const bool behind : {false, true}) {
        benchmark::RegisterBenchmark(
            behind ? "stopped_lock_wake/behind_stopped_holder" : "stopped_lock_wake/alone",
            LiveReleaseWake, behind)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(100);
    }
    return true;
}();

}  // namespace
