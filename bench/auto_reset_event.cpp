// An auto-reset event, named and unnamed: a set that finds nobody waiting
// then a wait that takes the signal at once (the uncontended paths), and two
// threads handing a turn back and forth through two such events, each set
// finding the other thread waiting, often asleep (the sets that hand a
// release to a sleeper).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform.h"
#include "unique_name.h"

namespace {

constexpr DWORD kWaitMilliseconds = 100;

HANDLE MakeEvent(bool named, const wchar_t* what) {
    const std::wstring name = named ? bench::UniqueName(what) : std::wstring();
    return CreateEventW(nullptr, FALSE, FALSE, named ? name.c_str() : nullptr);
}

void SetThenWait(benchmark::State& state, bool named) {
    HANDLE event = MakeEvent(named, L"auto-event");
    if (event == nullptr) {
        state.SkipWithError("cannot create the event");
        return;
    }
    for (auto _ : state) {
        if (!SetEvent(event) || WaitForSingleObject(event, kWaitMilliseconds) != WAIT_OBJECT_0) {
            state.SkipWithError("an uncontended set and wait failed");
            break;
        }
    }
    CloseHandle(event);
}

// One iteration: this thread sets `ping` and waits for `pong`, which the
// other thread sets once its wait for `ping` returns.
void PingPong(benchmark::State& state, bool named) {
    HANDLE ping = MakeEvent(named, L"ping");
    HANDLE pong = MakeEvent(named, L"pong");
    if (ping == nullptr || pong == nullptr) {
        state.SkipWithError("cannot create the events");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 &&
               !stop.load(std::memory_order_relaxed)) {
            SetEvent(pong);
        }
    });
    for (auto _ : state) {
        if (!SetEvent(ping) || WaitForSingleObject(pong, INFINITE) != WAIT_OBJECT_0) {
            state.SkipWithError("a hand-off failed");
            break;
        }
    }
    stop.store(true, std::memory_order_relaxed);
    SetEvent(ping);
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}

BENCHMARK_CAPTURE(SetThenWait, named, true)->Name("uncontended/set_wait_named_auto_event");
BENCHMARK_CAPTURE(SetThenWait, unnamed, false)->Name("uncontended/set_wait_unnamed_auto_event");
BENCHMARK_CAPTURE(PingPong, named, true)->Name("pingpong/named_auto_events")->UseRealTime();
BENCHMARK_CAPTURE(PingPong, unnamed, false)->Name("pingpong/unnamed_auto_events")->UseRealTime();

}  // namespace
