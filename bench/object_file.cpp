// The space a named semaphore's file takes in the namespace (what tmpfs
// gives it) with one holder and with 500, the bench itself and children made
// by fork, beside the file of a POSIX named semaphore.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "linux/internal/name_encoding.h"
#include "linux/internal/object_namespace.h"
#include "mechanisms.h"
#include "platform.h"
#include "team.h"
#include "unique_name.h"

namespace {

// Gives the space in use and not the file's length: st_blocks counts units of 512 bytes, so 8
// blocks make 4 KiB. A failed stat gives -1, which no real size can be.
double AllocatedKib(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<double>(info.st_blocks) * 512 / 1024 : -1;
}

// Starts `count` children that each open the semaphore `name` and keep it
// until the pipe `go` is closed; false when one of them could not open it.
bool StartHolders(const std::wstring& name, int count, const int go[2],
                  std::vector<pid_t>& children) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    for (int started = 0; started < count; ++started) {
        const pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            // The read on go[0] ends only when no process has the write end open, so each child
            // must drop its inherited copy or it would keep itself and the others waiting for
            // good.
            close(go[1]);
            HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
            const char opened = semaphore != nullptr ? 'y' : 'n';
            char wait = 0;
            // The answer goes out only after the open, so a parent that has read it knows the
            // semaphore's state. The read then blocks until end of file, where it returns 0, and
            // the handle stays open until the process exits.
            if (write(ready[1], &opened, 1) != 1 || read(go[0], &wait, 1) < 0) _exit(1);
            _exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    close(ready[1]);
    // A failed fork leaves fewer children than `count`, so the result starts false, yet the
    // children that did start are still heard below.
    bool all = children.size() == static_cast<std::size_t>(count);
    char opened = 0;
    for (std::size_t told = 0; told < children.size(); ++told) {
        // `all` stands last so that the read still happens after an earlier failure, one byte for
        // each child.
        all = read(ready[0], &opened, 1) == 1 && opened == 'y' && all;
    }
    close(ready[0]);
    return all;
}

void NamedSemaphoreFile(benchmark::State& state) {
    const int holders = static_cast<int>(state.range(0));
    double kib = 0;
    for (auto _ : state) {
        const std::wstring name = bench::UniqueName(L"file-semaphore");
        HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
        int go[2];
        if (semaphore == nullptr || pipe(go) != 0) {
            state.SkipWithError("cannot create the semaphore");
            break;
        }
        std::vector<pid_t> children;
        // The bench's own handle is the first holder: an argument of 500 forks 499 children, and 1
        // forks none.
        const bool started = StartHolders(name, holders - 1, go, children);
        const std::optional<std::string> file = linux_layer::EncodeObjectName(name);
        kib = file ? AllocatedKib(linux_layer::NamespacePath() + "/" + *file) : -1;
        // Closed after the measurement, which needs the holders alive, and before waitpid, which
        // would otherwise wait on children still blocked in their read.
        close(go[1]);
        close(go[0]);
        for (const pid_t child : children) waitpid(child, nullptr, 0);
        CloseHandle(semaphore);
        // Checked only after the children are reaped and the handle closed, so a failure leaves
        // neither behind.
        if (!started || kib < 0) {
            state.SkipWithError("cannot start the holders or find the file");
            break;
        }
    }
    state.counters["allocated_kib"] = kib;
}

void PosixSemaphoreFile(benchmark::State& state) {
    double kib = 0;
    for (auto _ : state) {
        std::array<char, bench::kNameLength> name{};
        bench::NewSemaphoreName(name.data(), name.size());
        sem_t* semaphore = sem_open(name.data(), O_CREAT | O_EXCL, 0600, 0);
        if (semaphore == SEM_FAILED) {
            state.SkipWithError("cannot create a POSIX named semaphore");
            break;
        }
        // glibc keeps "/NAME" as /dev/shm/sem.NAME.
        kib = AllocatedKib(std::string("/dev/shm/sem.") + (name.data() + 1));
        sem_close(semaphore);
        sem_unlink(name.data());
    }
    state.counters["allocated_kib"] = kib;
}

BENCHMARK(NamedSemaphoreFile)
    ->Name("object_file/named_semaphore")
    ->ArgName("holders")
    ->Arg(1)
    ->Arg(500)
    ->Iterations(1);
BENCHMARK(PosixSemaphoreFile)->Name("object_file/sem_open")->Iterations(1);

}  // namespace
