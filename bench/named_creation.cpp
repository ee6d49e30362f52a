// Creating and closing a named event: one whose name another handle keeps
// open, and one whose name is new; a named semaphore of a new name; beside what a program without
// the layer would do: a POSIX named semaphore of a new name created, closed and removed, and a
// plain shared file made, mapped and removed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "framework/required_object.h"
#include "mechanisms.h"
#include "platform.h"
#include "unique_name.h"

namespace {

HANDLE CreateNamedEvent(const std::wstring& name) {
    return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

void ExistingName(benchmark::State& state) {
    const std::wstring name = bench::UniqueName(L"kept-event");
    HANDLE keeper = RequireObject(CreateNamedEvent(name), "event", name.c_str());
    for (auto _ : state) {
        HANDLE event = CreateNamedEvent(name);
        if (event == nullptr) {
            state.SkipWithError("cannot open the event");
            break;
        }
        CloseHandle(event);
    }
    CloseHandle(keeper);
}

// Creates an object of a new name with `create` and closes it, each time.
template <typename Create>
void CreateAndCloseNewNames(benchmark::State& state, const wchar_t* stem, Create create) {
    // Made before the loop, so that the timed part is the creation alone.
    std::vector<std::wstring> names;
    for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
        names.push_back(bench::UniqueName(stem));
    }
    auto next = names.begin();
    for (auto _ : state) {
        HANDLE object = create(*next++);
        if (object == nullptr) {
            state.SkipWithError("cannot create the object");
            break;
        }
        CloseHandle(object);
    }
}

void NewName(benchmark::State& state) {
    CreateAndCloseNewNames(state, L"new-event", CreateNamedEvent);
}

// A named semaphore of one unit, whose file holds its holder records too.
void NewSemaphoreName(benchmark::State& state) {
    CreateAndCloseNewNames(state, L"new-semaphore", [](const std::wstring& name) {
        return CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    });
}

void PosixSemaphoreNewName(benchmark::State& state) {
    std::vector<std::array<char, bench::kNameLength>> names(
        static_cast<std::size_t>(state.max_iterations));
    for (auto& name : names) bench::NewSemaphoreName(name.data(), name.size());
    auto next = names.begin();
    for (auto _ : state) {
        const char* name = (next++)->data();
        sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
        if (semaphore == SEM_FAILED) {
            state.SkipWithError("cannot create a POSIX named semaphore");
            break;
        }
        sem_close(semaphore);
        sem_unlink(name);
    }
}

// A file the size of one named object's region, created, sized, mapped, then
// unmapped, closed and removed.
void PlainSharedFile(benchmark::State& state) {
    constexpr off_t kSize = 8192;
    std::vector<std::string> paths;
    for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) {
        paths.push_back(bench::PrivateDirectory() + "/plain-" + std::to_string(i));
    }
    auto next = paths.begin();
    for (auto _ : state) {
        const std::string& path = *next++;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        void* mapping = MAP_FAILED;
        if (fd != -1 && ftruncate(fd, kSize) == 0) {
            mapping = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (mapping != MAP_FAILED) munmap(mapping, kSize);
        if (fd != -1) {
            close(fd);
            unlink(path.c_str());
        }
        if (mapping == MAP_FAILED) {
            state.SkipWithError("cannot make a shared file");
            break;
        }
    }
}

BENCHMARK(ExistingName)->Name("create_close/named_event_existing");
BENCHMARK(NewName)->Name("create_close/named_event_new");
BENCHMARK(NewSemaphoreName)->Name("create_close/named_semaphore_new");
BENCHMARK(PosixSemaphoreNewName)->Name("create_close/sem_open_new");
BENCHMARK(PlainSharedFile)->Name("create_close/plain_shared_file");

}  // namespace
