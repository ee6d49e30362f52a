// Opens and works named objects on command, one command per line on standard
// input, one answer per line on standard output, so that a test can make
// several processes meet through the layer and end any of them at any step.
//
//   event NAME MANUAL INITIAL      open an event    -> "ok INDEX created|existed"
//   mutex NAME OWNED               open a mutex     -> same
//   semaphore NAME INITIAL MAXIMUM open a semaphore -> same
//   wait INDEX MILLISECONDS        -> "object_0", "abandoned", "timeout" or "failed"
//   set INDEX | reset INDEX | release INDEX | post INDEX COUNT | close INDEX -> "ok" or error
//   postcount INDEX COUNT          releases COUNT units -> "ok PREVIOUS" (the count before)
//   sleeper INDEX [MILLISECONDS]   a thread that waits for INDEX (INFINITE by default)
//                                  -> "ok THREAD"
//   woken THREAD MILLISECONDS      what the sleeper's wait returned, once it has, or "asleep"
//   cmdline                        -> the command line as GetCommandLineW gives it
//   exit                           -> "exiting", then exit() with every handle still open
//   release-at-exit INDEX          a global destructor releases the semaphore INDEX once,
//                                  closes it and prints "at exit: ok" (or the error)
//   holdrelease INDEX              takes the release lock of the semaphore INDEX and keeps
//                                  it, as a process stopped inside a release would
//   droprelease INDEX              lets go of it again -> "ok" or "error"
//   on | result | end              commands run on worker threads (probe_workers.h)
//   churn NAME COUNT               opens and closes the manual-reset event NAME (initially
//                                  reset) COUNT times -> "ok CREATED SIGNALLED": how many
//                                  opens created it and how many found it set; or the error
//
// Process-level commands, for tests of fork, exec and resource limits:
//   pid                            -> the probe's process id
//   lasterror                      -> GetLastError's code as it stands
//   exec PROGRAM [ARGUMENT...]     replaces the probe (PROGRAM found on PATH); no answer
//   fork [COMMAND; COMMAND...]     a fork() child runs the commands, then exits with every
//                                  handle still open -> "child PID | ANSWER | ... | exit
//                                  STATUS", or, where a command execs, "child PID | ANSWER
//                                  | ... | exec" at once (a failed exec answers as usual)
//   spawn SECONDS                  a fork() child that does nothing and exits after SECONDS,
//                                  keeping all it inherited but the probe's standard
//                                  input and output -> "child PID"
//   nofile                         -> "ok N": no descriptor can be opened from now on,
//                                  N being the lowest free one, now the limit
//                                  ("unsupported" in an AddressSanitizer build)
//   grab NAME MILLISECONDS         once the mutex file NAME appears (within the time),
//                                  opens it and waits 0 for it, keeping the handle:
//                                  -> "object_0|abandoned|timeout|failed INDEX", or
//                                  "created INDEX" when it made the name itself, or
//                                  "absent" when no file appeared
//
// A failure answers "error CODE REASON".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error_report.h"
#include "linux/internal/object_namespace.h"
#include "linux/internal/semaphore_testing.h"
#include "linux/internal/wide_text.h"
#include "platform.h"
#include "probe_workers.h"

namespace {

std::vector<HANDLE> g_handles;
// What each sleeper's wait returned; a sleeper still asleep at exit is left.
std::vector<std::future<DWORD>> g_sleepers;

std::string Failure() {
    return "error " + std::to_string(GetLastError()) + " " + DescribeLastError();
}

std::string Opened(HANDLE handle) {
    if (handle == nullptr) return Failure();
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    g_handles.push_back(handle);
    return "ok " + std::to_string(g_handles.size() - 1) + (existed ? " existed" : " created");
}

std::string Done(BOOL result) { return result ? "ok" : Failure(); }

std::string WaitResult(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return "object_0";
        case WAIT_ABANDONED:
            return "abandoned";
        case WAIT_TIMEOUT:
            return "timeout";
        default:
            return "failed";
    }
}

std::string Run(const std::string& line);

// The process-level commands (see the list above).

// In a forked child: the pipe its line goes to, and the line so far.
int g_forkLinePipe = -1;
std::string g_forkLine;

void SendForkLine() {
    if (g_forkLinePipe == -1) return;
    [[maybe_unused]] const ssize_t written =
        write(g_forkLinePipe, g_forkLine.data(), g_forkLine.size());
}

// The rest of a command's line as a program and its arguments, in the form
// the exec functions take.
class ProgramLine {
  public:
    explicit ProgramLine(std::istream& in) {
        for (std::string word; in >> word;) words_.push_back(word);
        for (std::string& word : words_) argv_.push_back(word.data());
        argv_.push_back(nullptr);
    }
    ProgramLine(const ProgramLine&) = delete;
    ProgramLine& operator=(const ProgramLine&) = delete;

    bool Empty() const { return words_.empty(); }
    const char* Program() const { return argv_[0]; }
    char* const* Argv() const { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

std::string Exec(std::istream& in) {
    const ProgramLine line(in);
    if (line.Empty()) return "error 0 exec needs a program";
    std::cout.flush();
    // A forked child's line ends here: its parent takes the exec as the end.
    if (g_forkLinePipe != -1) g_forkLine += " | exec";
    SendForkLine();
    execvp(line.Program(), line.Argv());
    const std::string failure = "error " + std::to_string(errno) + " exec failed";
    if (g_forkLinePipe == -1) return failure;
    // The parent has the line up to "exec": it reads on, and waits for the end.
    g_forkLine = " failed: " + failure;
    SendForkLine();
    std::_Exit(127);
}

std::string Fork(std::istream& in);

std::string Spawn(std::istream& in) {
    unsigned seconds = 0;
    in >> seconds;
    std::cout.flush();
    const pid_t child = fork();
    if (child == -1) return "error 0 fork failed";
    if (child == 0) {
        // Off the probe's pipes, so that they end with the probe, not this child.
        const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2; ++fd) dup2(nothing, fd);
        sleep(seconds);
        std::_Exit(0);
    }
    return "child " + std::to_string(child);
}

std::string NoMoreDescriptors() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors of their own.
    return "unsupported";
#endif
    int lowest = 0;
    while (fcntl(lowest, F_GETFD) != -1) ++lowest;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) return "error 0 setrlimit failed";
    return "ok " + std::to_string(lowest);
}

std::string Grab(std::istream& in) {
    std::string name;
    long milliseconds = 0;
    in >> name >> milliseconds;
    const std::string path = linux_layer::NamespacePath() + "/" + name;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return "absent";
    }
    const std::string opened =
        Opened(CreateMutexW(nullptr, FALSE, linux_layer::WideFromUtf8(name).c_str()));
    if (opened.rfind("ok", 0) != 0) return opened;
    const std::string index = std::to_string(g_handles.size() - 1);
    if (opened.find("created") != std::string::npos) return "created " + index;
    return WaitResult(WaitForSingleObject(g_handles.back(), 0)) + " " + index;
}

std::string ProcessCommand(const std::string& command, std::istream& in) {
    if (command == "pid") return std::to_string(getpid());
    if (command == "lasterror") return std::to_string(GetLastError());
    if (command == "exec") return Exec(in);
    if (command == "fork") return Fork(in);
    if (command == "spawn") return Spawn(in);
    if (command == "nofile") return NoMoreDescriptors();
    if (command == "grab") return Grab(in);
    return "error 0 unknown command";
}

HANDLE At(std::istream& in) {
    std::size_t index = 0;
    in >> index;
    return index < g_handles.size() ? g_handles[index] : nullptr;
}

// The life of objects across process end, fork and exec.
std::string Run(const std::string& line);

// Left in place at exit, where a worker may still be asleep in a wait.
probe_workers::Workers& g_workers = *new probe_workers::Workers(Run, [] { return GetLastError(); });

// Made before any object is opened, so its destructor is registered earlier
// than anything the layer could register at its first open.
struct ReleasedAtExit {
    std::vector<HANDLE> handles;
    ~ReleasedAtExit() {
        for (HANDLE handle : handles) {
            const std::string answer = Done(ReleaseSemaphore(handle, 1, nullptr));
            CloseHandle(handle);
            std::cout << "at exit: " << answer << std::endl;
        }
    }
};
ReleasedAtExit g_releasedAtExit;

// Ends through exit() with every handle still open, where a leak checker can
// still see them (g_handles goes with the global destructors).
[[noreturn]] void ExitWithHandlesOpen() {
    static const std::vector<HANDLE>* const s_open = new std::vector<HANDLE>(g_handles);
    static_cast<void>(s_open);
    std::exit(0);
}

// The forked child's answers go to its parent through a pipe, which closes
// when the child exits or execs; the parent waits for an exit, not an exec.
std::string Fork(std::istream& in) {
    std::string script;
    std::getline(in, script);
    int line[2];
    if (pipe2(line, O_CLOEXEC) == -1) return "error 0 pipe2 failed";
    std::cout.flush();
    const pid_t child = fork();
    if (child == -1) return "error 0 fork failed";
    if (child == 0) {
        close(line[0]);
        g_forkLinePipe = line[1];
        g_forkLine = "child " + std::to_string(getpid());
        std::istringstream commands(script);
        for (std::string command; std::getline(commands, command, ';');) {
            if (command.find_first_not_of(' ') == std::string::npos) continue;
            const std::string answer = Run(command);
            g_forkLine += " | " + answer;
        }
        SendForkLine();
        ExitWithHandlesOpen();
    }
    close(line[1]);
    std::string answer;
    char buffer[256];
    for (;;) {
        const ssize_t got = read(line[0], buffer, sizeof buffer);
        if (got > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(line[0]);
    if (answer.size() >= 7 && answer.compare(answer.size() - 7, 7, " | exec") == 0) return answer;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return answer + " | error 0 no child";
    return answer + " | exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::string Churned(std::istream& in) {
    std::string name;
    int count = 0;
    in >> name >> count;
    const std::wstring wide = linux_layer::WideFromUtf8(name);
    int created = 0, signalled = 0;
    for (int i = 0; i < count; ++i) {
        HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
        if (handle == nullptr) return Failure();
        if (GetLastError() != ERROR_ALREADY_EXISTS) ++created;
        if (WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) ++signalled;
        CloseHandle(handle);
    }
    return "ok " + std::to_string(created) + " " + std::to_string(signalled);
}

HANDLE At(std::istream& in);

std::string Sleeper(std::istream& in) {
    HANDLE handle = At(in);
    DWORD milliseconds = INFINITE;
    if (!(in >> milliseconds)) milliseconds = INFINITE;
    std::packaged_task<DWORD()> wait(
        [handle, milliseconds] { return WaitForSingleObject(handle, milliseconds); });
    g_sleepers.push_back(wait.get_future());
    std::thread(std::move(wait)).detach();
    return "ok " + std::to_string(g_sleepers.size() - 1);
}

std::string Woken(std::istream& in) {
    std::size_t sleeper = 0;
    long milliseconds = 0;
    in >> sleeper >> milliseconds;
    if (sleeper >= g_sleepers.size()) return "error 6 no such sleeper";
    std::future<DWORD>& result = g_sleepers[sleeper];
    if (result.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready) {
        return "asleep";
    }
    return WaitResult(result.get());
}

// Nothing when `command` is none of these.
std::optional<std::string> RunLifeCommand(const std::string& command, std::istream& in) {
    if (command == "exit") {
        std::cout << "exiting" << std::endl;
        ExitWithHandlesOpen();
    }
    if (command == "release-at-exit") {
        HANDLE handle = At(in);
        if (handle == nullptr) return "error 6 no such handle";
        g_releasedAtExit.handles.push_back(handle);
        return "ok";
    }
    if (command == "churn") return Churned(in);
    if (command == "sleeper") return Sleeper(in);
    if (command == "woken") return Woken(in);
    if (command == "holdrelease") {
        return linux_layer::testing::HoldReleaseLock(At(in)) ? "ok" : "error";
    }
    if (command == "droprelease") {
        return linux_layer::testing::DropReleaseLock(At(in)) ? "ok" : "error";
    }
    return std::nullopt;
}

std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "event" || command == "mutex" || command == "semaphore") {
        std::string name;
        in >> name;
        const std::wstring wide = linux_layer::WideFromUtf8(name);
        if (command == "event") {
            int manual = 0, initial = 0;
            in >> manual >> initial;
            return Opened(CreateEventW(nullptr, manual, initial, wide.c_str()));
        }
        if (command == "mutex") {
            int owned = 0;
            in >> owned;
            return Opened(CreateMutexW(nullptr, owned, wide.c_str()));
        }
        LONG initial = 0, maximum = 0;
        in >> initial >> maximum;
        return Opened(CreateSemaphoreW(nullptr, initial, maximum, wide.c_str()));
    }
    if (command == "wait") {
        HANDLE handle = At(in);
        DWORD milliseconds = 0;
        in >> milliseconds;
        return WaitResult(WaitForSingleObject(handle, milliseconds));
    }
    if (command == "set") return Done(SetEvent(At(in)));
    if (command == "reset") return Done(ResetEvent(At(in)));
    if (command == "release") return Done(ReleaseMutex(At(in)));
    if (command == "post") {
        HANDLE handle = At(in);
        LONG count = 0;
        in >> count;
        return Done(ReleaseSemaphore(handle, count, nullptr));
    }
    if (command == "postcount") {
        HANDLE handle = At(in);
        LONG count = 0, previous = -1;
        in >> count;
        if (!ReleaseSemaphore(handle, count, &previous)) return Failure();
        return "ok " + std::to_string(previous);
    }
    if (command == "close") return Done(CloseHandle(At(in)));
    if (auto answer = g_workers.Command(command, in)) return *answer;
    if (command == "cmdline") return TextForReport(GetCommandLineW());
    if (auto answer = RunLifeCommand(command, in)) return *answer;
    return ProcessCommand(command, in);
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << Run(line) << std::endl;
    }
    // A normal end closes what is still open, so the last holder removes its files.
    for (HANDLE handle : g_handles) CloseHandle(handle);
    return 0;
}
