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
//   release-after-let-go INDEX     at exit, once the layer has let go of every object,
//                                  releases the semaphore INDEX once and prints
//                                  "after let-go: ok" (or the error)
//   holdrelease INDEX              takes the release lock of the semaphore INDEX and keeps
//                                  it, as a process stopped inside a release would
//   droprelease INDEX              lets go of it again -> "ok" or "error"
//   loop INDEX                     a thread takes the mutex or semaphore INDEX, holds it
//                                  200 us busy and gives it back, again at once, for at
//                                  most a minute -> "ok" once it has done so ten times
//   loopend                        stops that thread -> "ok LOOPS", or "error"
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
//   execrun [COMMAND; COMMAND...]  a child that execs this program afresh (an address
//                                  layout of its own) runs the commands, then its input
//                                  ends -> "child PID | ANSWER | ... | exit STATUS", or
//                                  "| signal N" for a child that a signal ended
//   thread [COMMAND; COMMAND...]   a new thread runs the commands, then ends; answers once
//                                  it has -> "thread TID | ANSWER | ..."
//   nextid ID                      in the first process of a pid namespace of its own: once
//                                  no thread or process has ID, the next one made anywhere
//                                  in the namespace is given it -> "ok", or "unsupported
//                                  REASON" (elsewhere it would move the machine's ids)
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
// An object's NAME of "-" opens an unnamed one. A failure answers "error CODE REASON".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "linux/internal/pre_main.h"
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

// The rest of a command's line as the commands it lists, "COMMAND; COMMAND...".
std::vector<std::string> Script(std::istream& in) {
    std::string script;
    std::getline(in, script);
    std::vector<std::string> commands;
    std::istringstream list(script);
    for (std::string command; std::getline(list, command, ';');) {
        if (command.find_first_not_of(' ') != std::string::npos) commands.push_back(command);
    }
    return commands;
}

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

std::string ExecRun(std::istream& in) {
    std::string script;
    for (const std::string& command : Script(in)) script += command + "\n";
    int commands[2];
    int answers[2];
    if (pipe2(commands, O_CLOEXEC) == -1) return "error 0 pipe2 failed";
    if (pipe2(answers, O_CLOEXEC) == -1) {
        close(commands[0]);
        close(commands[1]);
        return "error 0 pipe2 failed";
    }
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        dup2(commands[0], STDIN_FILENO);
        dup2(answers[1], STDOUT_FILENO);
        execl("/proc/self/exe", "object_probe", static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    if (child != -1) {
        // A short script: the pipe takes it whole.
        [[maybe_unused]] const ssize_t written = write(commands[1], script.data(), script.size());
    }
    close(commands[1]);
    std::string output;
    char buffer[256];
    for (ssize_t got; (got = read(answers[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(answers[0]);
    if (child == -1) return "error 0 fork failed";
    std::string answer = "child " + std::to_string(child);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) answer += " | " + line;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return answer + " | error 0 no child";
    if (WIFSIGNALED(status)) return answer + " | signal " + std::to_string(WTERMSIG(status));
    return answer + " | exit " + std::to_string(WEXITSTATUS(status));
}

std::string OnThread(std::istream& in) {
    const std::vector<std::string> commands = Script(in);
    std::string answer;
    std::thread([&] {
        answer = "thread " + std::to_string(gettid());
        for (const std::string& command : commands) answer += " | " + Run(command);
    }).join();
    return answer;
}

std::string NextId(std::istream& in) {
    pid_t id = 0;
    in >> id;
    if (id < 2) return "error 0 nextid needs an id above 1";
    if (getpid() != 1) return "unsupported not the first process of a pid namespace of its own";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kill(id, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() > deadline) {
            return "error 0 id " + std::to_string(id) + " stays taken";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (last == -1) return "unsupported cannot open /proc/sys/kernel/ns_last_pid";
    const std::string before = std::to_string(id - 1);
    const bool written =
        write(last, before.data(), before.size()) == static_cast<ssize_t>(before.size());
    close(last);
    return written ? "ok" : "unsupported cannot write /proc/sys/kernel/ns_last_pid";
}

std::string ProcessCommand(const std::string& command, std::istream& in) {
    if (command == "pid") return std::to_string(getpid());
    if (command == "lasterror") return std::to_string(GetLastError());
    if (command == "exec") return Exec(in);
    if (command == "fork") return Fork(in);
    if (command == "execrun") return ExecRun(in);
    if (command == "thread") return OnThread(in);
    if (command == "nextid") return NextId(in);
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

// Released by a destructor function that runs after the layer has let go of
// every object (pre_main.h): as a thread of the process that still runs while
// exit() has begun would.
std::vector<HANDLE>* g_releasedAfterLetGo = new std::vector<HANDLE>();

[[gnu::destructor(linux_layer::after_exit::kAfterLetGo)]] void ReleaseAfterTheLayerLetGo() {
    for (HANDLE handle : *g_releasedAfterLetGo) {
        std::printf("after let-go: %s\n", Done(ReleaseSemaphore(handle, 1, nullptr)).c_str());
        std::fflush(stdout);
    }
}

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
    const std::vector<std::string> commands = Script(in);
    int line[2];
    if (pipe2(line, O_CLOEXEC) == -1) return "error 0 pipe2 failed";
    std::cout.flush();
    const pid_t child = fork();
    if (child == -1) return "error 0 fork failed";
    if (child == 0) {
        close(line[0]);
        g_forkLinePipe = line[1];
        g_forkLine = "child " + std::to_string(getpid());
        for (const std::string& command : commands) {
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

// The thread of `loop`: a holder that comes straight back for the lock.
struct LoopingHolder {
    std::atomic<bool> stop{false};
    std::atomic<int> loops{0};
    std::thread thread;
    ~LoopingHolder() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
};
LoopingHolder g_looping;

std::string StartLoop(std::istream& in) {
    HANDLE handle = At(in);
    if (handle == nullptr) return "error 6 no such handle";
    if (g_looping.thread.joinable()) return "error already looping";
    g_looping.stop.store(false);
    g_looping.loops.store(0);
    g_looping.thread = std::thread([handle] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!g_looping.stop.load() && std::chrono::steady_clock::now() < end) {
            if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) break;
            const auto held = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            while (std::chrono::steady_clock::now() < held) {
            }
            if (!ReleaseMutex(handle)) ReleaseSemaphore(handle, 1, nullptr);
            g_looping.loops.fetch_add(1);
        }
    });
    while (g_looping.loops.load() < 10) std::this_thread::yield();
    return "ok";
}

std::string EndLoop() {
    if (!g_looping.thread.joinable()) return "error not looping";
    g_looping.stop.store(true);
    g_looping.thread.join();
    return "ok " + std::to_string(g_looping.loops.load());
}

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
    if (command == "release-after-let-go") {
        HANDLE handle = At(in);
        if (handle == nullptr) return "error 6 no such handle";
        g_releasedAfterLetGo->push_back(handle);
        return "ok";
    }
    if (command == "churn") return Churned(in);
    if (command == "sleeper") return Sleeper(in);
    if (command == "woken") return Woken(in);
    if (command == "loop") return StartLoop(in);
    if (command == "loopend") return EndLoop();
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
        const wchar_t* const named = name == "-" ? nullptr : wide.c_str();
        if (command == "event") {
            int manual = 0, initial = 0;
            in >> manual >> initial;
            return Opened(CreateEventW(nullptr, manual, initial, named));
        }
        if (command == "mutex") {
            int owned = 0;
            in >> owned;
            return Opened(CreateMutexW(nullptr, owned, named));
        }
        LONG initial = 0, maximum = 0;
        in >> initial >> maximum;
        return Opened(CreateSemaphoreW(nullptr, initial, maximum, named));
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
