// Opens and works named objects on command, one command per line on standard
// input, one answer per line on standard output, so that a test can make
// several processes meet through the layer and end any of them at any step.
//
//   root DIR                       place the namespace under DIR (first command only)
//   event NAME MANUAL INITIAL      open an event    -> "ok INDEX created|existed"
//   mutex NAME OWNED               open a mutex     -> same
//   semaphore NAME INITIAL MAXIMUM open a semaphore -> same
//   wait INDEX MILLISECONDS        -> "object_0", "abandoned", "timeout" or "failed"
//   set INDEX | reset INDEX | release INDEX | post INDEX COUNT | close INDEX -> "ok" or error
//   cmdline                        -> the command line as GetCommandLineW gives it
//   exit                           -> "exiting", then exit() with every handle still open
//   release-at-exit INDEX          a global destructor releases the semaphore INDEX once,
//                                  closes it and prints "at exit: ok" (or the error)
//   fork [COMMAND; COMMAND ...]    runs the commands in a fork() child, which then exits
//                                  -> "ANSWER; ANSWER; ...; exit STATUS"
//   forkexec PROGRAM [ARGUMENT...] starts PROGRAM in a fork() child by execv -> "pid PID"
//   churn NAME COUNT               opens and closes the manual-reset event NAME (initially
//                                  reset) COUNT times -> "ok CREATED SIGNALLED": how many
//                                  opens created it and how many found it set; or the error
//
// A failure answers "error CODE REASON".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "posix/object_namespace.h"
#include "posix/wide_text.h"

namespace {

std::vector<HANDLE> g_handles;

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

HANDLE At(std::istream& in) {
    std::size_t index = 0;
    in >> index;
    return index < g_handles.size() ? g_handles[index] : nullptr;
}

// The life of objects across process end, fork and exec.
std::string Run(const std::string& line);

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

std::string InForkedChild(std::istream& in) {
    std::string commands;
    std::getline(in, commands);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) == -1) return "error 0 no pipe";
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        std::string answers;
        std::istringstream list(commands);
        for (std::string command; std::getline(list, command, ';');) {
            if (command.find_first_not_of(' ') != std::string::npos) answers += Run(command) + "; ";
        }
        if (write(channel[1], answers.data(), answers.size()) < 0) std::_Exit(3);
        ExitWithHandlesOpen();
    }
    close(channel[1]);
    std::string answers;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
        answers.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child) return "error 0 no child";
    return answers + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::string ExecutedInForkedChild(std::istream& in) {
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "error 0 no program";
    std::vector<char*> arguments;
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execv(arguments[0], arguments.data());
        std::_Exit(127);
    }
    return "pid " + std::to_string(child);
}

std::string Churned(std::istream& in) {
    std::string name;
    int count = 0;
    in >> name >> count;
    const std::wstring wide = posix::WideFromUtf8(name);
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
    if (command == "fork") return InForkedChild(in);
    if (command == "forkexec") return ExecutedInForkedChild(in);
    if (command == "churn") return Churned(in);
    return std::nullopt;
}

std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "root") {
        std::string root;
        in >> root;
        posix::testing::UseNamespaceRoot(root);
        return "ok";
    }
    if (command == "event" || command == "mutex" || command == "semaphore") {
        std::string name;
        in >> name;
        const std::wstring wide = posix::WideFromUtf8(name);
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
    if (command == "close") return Done(CloseHandle(At(in)));
    if (command == "cmdline") return TextForReport(GetCommandLineW());
    if (auto answer = RunLifeCommand(command, in)) return *answer;
    return "error 0 unknown command";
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
