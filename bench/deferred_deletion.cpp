// Calls on handles of the process while one object of it waits to be
// deleted: its last handle was closed while a thread sleeps in a wait on it,
// so it goes when that wait ends. Each thread sets and resets an unnamed
// event of its own, with such an object and without; the two should cost the
// same, as only the sleeping thread's call ever used the deferred object.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform.h"
#include "unique_name.h"

namespace {

// Whether thread `id` of this process is asleep, as /proc shows it.
bool Asleep(DWORD id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

// A thread asleep on a named event whose handle, its process's last but for
// a second one kept to end the wait, has been closed.
class DeferredDeletion {
  public:
    DeferredDeletion() {
        const std::wstring name = bench::UniqueName(L"deferred");
        HANDLE waited = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        ender_ = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        std::atomic<DWORD> id{0};
        sleeper_ = std::thread([&id, waited] {
            id = GetCurrentThreadId();
            WaitForSingleObject(waited, INFINITE);
        });
        while (id.load() == 0 || !Asleep(id.load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        CloseHandle(waited);
    }
    ~DeferredDeletion() {
        SetEvent(ender_);
        sleeper_.join();
        CloseHandle(ender_);
    }
    DeferredDeletion(const DeferredDeletion&) = delete;
    DeferredDeletion& operator=(const DeferredDeletion&) = delete;

  private:
    HANDLE ender_ = nullptr;
    std::thread sleeper_;
};

void SetReset(benchmark::State& state, bool deferred) {
    // Made by the first thread before any thread's timed loop starts, and
    // ended once every thread's has.
    static std::unique_ptr<DeferredDeletion> s_deferred;
    if (deferred && state.thread_index() == 0) s_deferred = std::make_unique<DeferredDeletion>();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (auto _ : state) {
        if (!SetEvent(event) || !ResetEvent(event)) {
            state.SkipWithError("a set or a reset was refused");
            break;
        }
    }
    CloseHandle(event);
    if (state.thread_index() == 0) s_deferred.reset();
}

BENCHMARK_CAPTURE(SetReset, none, false)
    ->Name("calls/set_reset/no_deferral")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(SetReset, deferred, true)
    ->Name("calls/set_reset/deferred")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
