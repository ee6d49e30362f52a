// WaitForSingleObject(h, 0) on a named semaphore with no free unit, and on a
// named mutex that another process holds: a wait that cannot succeed and may
// not wait. Each run is a process of its own (a fresh layer, with nothing
// learned yet); the semaphore's once more after a manual-reset event's one
// set has woken many sleepers at once. The latency is each call's.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "team.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::TeamBlock;

constexpr int kSleepers = 32;
// Long enough for every sleeper to have ended its spin and gone to sleep.
constexpr long kFallAsleepNs = 50'000'000;

// Wakes kSleepers threads asleep on one manual-reset event with one set.
bool WakeManySleepers() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, bench::UniqueName(L"wake-all").c_str());
    if (event == nullptr) return false;
    std::atomic<int> obtained{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        sleepers.emplace_back([&] {
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) obtained.fetch_add(1);
        });
    }
    const timespec asleep{0, kFallAsleepNs};
    nanosleep(&asleep, nullptr);
    SetEvent(event);
    for (std::thread& sleeper : sleepers) sleeper.join();
    CloseHandle(event);
    return obtained.load() == kSleepers;
}

enum class Refused { kEmptySemaphore, kEmptySemaphoreAfterWakeAll, kHeldMutex };

HANDLE MakeObject(Refused refused, const wchar_t* name) {
    return refused == Refused::kHeldMutex ? CreateMutexW(nullptr, FALSE, name)
                                          : CreateSemaphoreW(nullptr, 0, 1, name);
}

template <Refused kRefused>
void ZeroWaits(TeamBlock& block, int member, void*) {
    HANDLE object = MakeObject(kRefused, block.names[0]);
    if (object == nullptr ||
        (kRefused == Refused::kEmptySemaphoreAfterWakeAll && !WakeManySleepers())) {
        MemberFailed(block);
    }
    bench::TimeEachCall(block, member,
                        [&] { return WaitForSingleObject(object, 0) == WAIT_TIMEOUT; });
    if (object != nullptr) CloseHandle(object);
}

template <Refused kRefused>
bool RegisterZeroWait(const char* name) {
    const std::string loop = std::string("zero_wait/") + name;
    bench::RegisterMemberLoop(loop.c_str(), ZeroWaits<kRefused>);
    benchmark::RegisterBenchmark(loop.c_str(), [loop](benchmark::State& state) {
        bench::TeamMapping mapping;
        TeamBlock& block = mapping.Block();
        block.count = static_cast<std::uint64_t>(state.max_iterations);
        bench::UniqueName(L"zero-wait").copy(block.names[0], bench::kNameLength - 1);
        // The parent keeps the object, empty or held, for the member to open.
        HANDLE object = MakeObject(kRefused, block.names[0]);
        if (object == nullptr ||
            (kRefused == Refused::kHeldMutex && WaitForSingleObject(object, 0) != WAIT_OBJECT_0) ||
            !RunTeam(mapping, loop.c_str(), 1, Across::kProcesses, nullptr)) {
            state.SkipWithError("a 0 ms wait did not time out");
        } else {
            bench::ReportTeam(state, block, block.count);
        }
        if (object != nullptr) CloseHandle(object);
    })->UseManualTime();
    return true;
}

[[maybe_unused]] const bool kRegistered =
    RegisterZeroWait<Refused::kEmptySemaphore>("empty_semaphore") &&
    RegisterZeroWait<Refused::kEmptySemaphoreAfterWakeAll>("empty_semaphore_after_wake_all") &&
    RegisterZeroWait<Refused::kHeldMutex>("held_mutex");

}  // namespace
