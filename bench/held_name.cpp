// Opening and closing a name that another process keeps open, as a program
// started beside the one that made the object does: the layer's named event,
// mutex and semaphore, beside a POSIX named semaphore that the other process
// keeps (sem_open of the name, then sem_close). The member that opens is a
// process of its own, so that every open maps the object anew; the latency is
// each open and close pair's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>

#include <string>

#include "mechanisms.h"
#include "platform.h"
#include "team.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::TeamBlock;

enum class Opened { kEvent, kMutex, kSemaphore, kPosixSemaphore };

HANDLE OpenNamed(Opened opened, const wchar_t* name) {
    if (opened == Opened::kEvent) return CreateEventW(nullptr, TRUE, FALSE, name);
    if (opened == Opened::kMutex) return CreateMutexW(nullptr, FALSE, name);
    return CreateSemaphoreW(nullptr, 0, 1, name);
}

// One open of the name the parent keeps, and its close; false when the open failed.
template <Opened kOpened>
bool OpenAndClose(const TeamBlock& block) {
    if constexpr (kOpened == Opened::kPosixSemaphore) {
        sem_t* semaphore = sem_open(block.semaphoreName, 0);
        return semaphore != SEM_FAILED && sem_close(semaphore) == 0;
    } else {
        HANDLE object = OpenNamed(kOpened, block.names[0]);
        return object != nullptr && GetLastError() == ERROR_ALREADY_EXISTS && CloseHandle(object);
    }
}

template <Opened kOpened>
void OpenCloseLoop(TeamBlock& block, int member, void*) {
    bench::TimeEachCall(block, member, [&] { return OpenAndClose<kOpened>(block); });
}

template <Opened kOpened>
bool RegisterOpenClose(const char* name) {
    const std::string loop = std::string("open_close_held/") + name;
    bench::RegisterMemberLoop(loop.c_str(), OpenCloseLoop<kOpened>);
    benchmark::RegisterBenchmark(loop.c_str(), [loop](benchmark::State& state) {
        bench::TeamMapping mapping;
        TeamBlock& block = mapping.Block();
        block.count = static_cast<std::uint64_t>(state.max_iterations);
        bool kept = false;
        HANDLE object = nullptr;
        if constexpr (kOpened == Opened::kPosixSemaphore) {
            bench::NewPosixSemaphore keeper(block.semaphoreName, sizeof block.semaphoreName, 0);
            kept = RunTeam(mapping, loop.c_str(), 1, Across::kProcesses, nullptr);
        } else {
            bench::UniqueName(L"held").copy(block.names[0], bench::kNameLength - 1);
            object = OpenNamed(kOpened, block.names[0]);
            kept =
                object != nullptr && RunTeam(mapping, loop.c_str(), 1, Across::kProcesses, nullptr);
        }
        if (kept) {
            bench::ReportTeam(state, block, block.count);
        } else {
            state.SkipWithError("the name another process keeps could not be opened");
        }
        if (object != nullptr) CloseHandle(object);
    })->UseManualTime();
    return true;
}

[[maybe_unused]] const bool kRegistered =
    RegisterOpenClose<Opened::kEvent>("named_event") &&
    RegisterOpenClose<Opened::kMutex>("named_mutex") &&
    RegisterOpenClose<Opened::kSemaphore>("named_semaphore") &&
    RegisterOpenClose<Opened::kPosixSemaphore>("sem_open");

}  // namespace
