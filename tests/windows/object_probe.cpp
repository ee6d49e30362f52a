// Works objects on command, one command a line on standard input and one answer
// a line on standard output, so that object_cases.py can make processes meet
// and end any of them at any step. The commands are the Linux build's probe's
// (tests/support/object_probe) that Windows has too, so that one table of
// cases runs against either build, and a few that only this probe knows:
//
//   event NAME MANUAL INITIAL      open an event    -> "ok INDEX created|existed"
//   mutex NAME OWNED               open a mutex     -> same
//   semaphore NAME INITIAL MAXIMUM open a semaphore -> same
//   wait INDEX MILLISECONDS        -> "object_0", "abandoned", "timeout" or "failed"
//   set INDEX | reset INDEX | release INDEX | post INDEX COUNT | close INDEX -> "ok"
//   lasterror                      -> the previous command's GetLastError code
//   value NUMBER                   takes NUMBER (C notation) as a handle -> "ok INDEX"
//   foreign-release INDEX          ReleaseMutex on a thread of its own -> "ok" or the error
//   sleeper INDEX [MILLISECONDS]   a thread that waits for INDEX (INFINITE by default)
//                                  -> "ok THREAD"
//   woken THREAD MILLISECONDS      what the sleeper's wait returned, once it has, or "asleep"
//   postcount INDEX COUNT          releases COUNT units -> "ok PREVIOUS" (the count before)
//   on | result | end              commands run on worker threads (probe_workers.h)
//   pid                            -> the probe's process id
//   exit                           -> "exiting", then exit() with every handle still open
//
// And for a driver that ends other probes as the system would:
//   watch PID                      opens the process PID and keeps its handle -> "ok"
//   terminate PID                  TerminateProcess on a watched process, once it has
//                                  ended -> "ok"
//   gone PID MILLISECONDS          whether a watched process has ended within the time
//                                  -> "gone" or "running"
// A watched process that has ended is watched no more.
//
// An index never given stands for NULL. A failure answers "error CODE".
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "probe_workers.h"

namespace {

std::vector<HANDLE> g_handles;
// Those of g_handles that "close" closed: the system may since have given
// their values to other handles, the C runtime's own among them.
std::vector<bool> g_closed;
std::vector<HANDLE> g_sleepers;
DWORD g_lastError = ERROR_SUCCESS;

std::string Failure() { return "error " + std::to_string(GetLastError()); }

std::string Done(BOOL result) { return result ? "ok" : Failure(); }

std::string Added(HANDLE handle) {
    g_handles.push_back(handle);
    return "ok " + std::to_string(g_handles.size() - 1);
}

std::string Opened(HANDLE handle) {
    if (handle == nullptr) return Failure();
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return Added(handle) + (existed ? " existed" : " created");
}

std::string WaitResult(DWORD result) {
    if (result == WAIT_OBJECT_0) return "object_0";
    if (result == WAIT_ABANDONED) return "abandoned";
    if (result == WAIT_TIMEOUT) return "timeout";
    return "failed";
}

HANDLE From(const std::vector<HANDLE>& handles, std::istream& in) {
    std::size_t index = 0;
    in >> index;
    return in && index < handles.size() ? handles[index] : nullptr;
}

// Test names are ASCII, which widens one character at a time.
std::wstring Wide(const std::string& name) {
    std::wstring wide;
    for (const char c : name) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return wide;
}

// The event takes MANUAL INITIAL, the mutex OWNED, the semaphore INITIAL MAXIMUM.
std::string Open(const std::string& kind, std::istream& in) {
    std::string name;
    LONG first = 0, second = 0;
    in >> name >> first >> second;
    const std::wstring wide = Wide(name);
    if (kind == "event") return Opened(CreateEventW(nullptr, first, second, wide.c_str()));
    if (kind == "mutex") return Opened(CreateMutexW(nullptr, first, wide.c_str()));
    return Opened(CreateSemaphoreW(nullptr, first, second, wide.c_str()));
}

// A thread's result is its answer's code: a wait result, or an error code.
unsigned __stdcall ReleaseOnThisThread(void* mutex) {
    return ReleaseMutex(mutex) ? ERROR_SUCCESS : GetLastError();
}

struct SleeperWait {
    HANDLE object;
    DWORD milliseconds;
};

unsigned __stdcall SleepOnIt(void* argument) {
    const SleeperWait wait = *static_cast<SleeperWait*>(argument);
    delete static_cast<SleeperWait*>(argument);
    return WaitForSingleObject(wait.object, wait.milliseconds);
}

// The thread's handle, or nullptr.
HANDLE StartThread(unsigned(__stdcall* body)(void*), void* argument) {
    return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, argument, 0, nullptr));
}

std::string ForeignRelease(HANDLE mutex) {
    HANDLE thread = StartThread(ReleaseOnThisThread, mutex);
    if (thread == nullptr) return Failure();
    DWORD code = ERROR_SUCCESS;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return code == ERROR_SUCCESS ? "ok" : "error " + std::to_string(code);
}

std::string Sleeper(std::istream& in) {
    auto* wait = new SleeperWait{From(g_handles, in), INFINITE};
    if (!(in >> wait->milliseconds)) wait->milliseconds = INFINITE;
    HANDLE thread = StartThread(SleepOnIt, wait);
    if (thread == nullptr) {
        delete wait;
        return Failure();
    }
    g_sleepers.push_back(thread);
    return "ok " + std::to_string(g_sleepers.size() - 1);
}

std::string Woken(std::istream& in) {
    HANDLE thread = From(g_sleepers, in);
    DWORD milliseconds = 0;
    in >> milliseconds;
    if (thread == nullptr) return "error 6";
    if (WaitForSingleObject(thread, milliseconds) != WAIT_OBJECT_0) return "asleep";
    DWORD result = WAIT_FAILED;
    GetExitCodeThread(thread, &result);
    return WaitResult(result);
}

std::string Close(std::istream& in) {
    std::size_t index = 0;
    in >> index;
    const bool known = in && index < g_handles.size();
    if (!CloseHandle(known ? g_handles[index] : nullptr)) return Failure();
    if (known) {
        g_closed.resize(g_handles.size());
        g_closed[index] = true;
    }
    return "ok";
}

std::map<DWORD, HANDLE> g_watched;

std::string Watch(std::istream& in) {
    DWORD pid = 0;
    in >> pid;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return Failure();
    g_watched[pid] = process;
    return "ok";
}

DWORD g_watchedPid = 0;

HANDLE Watched(std::istream& in) {
    in >> g_watchedPid;
    const auto found = g_watched.find(g_watchedPid);
    return found == g_watched.end() ? nullptr : found->second;
}

// The process has ended: it is watched no more.
void Unwatch(HANDLE process) {
    CloseHandle(process);
    g_watched.erase(g_watchedPid);
}

std::string Terminate(std::istream& in) {
    HANDLE process = Watched(in);
    if (!TerminateProcess(process, 1)) return Failure();
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return Failure();
    Unwatch(process);
    return "ok";
}

std::string Gone(std::istream& in) {
    HANDLE process = Watched(in);
    DWORD milliseconds = 0;
    in >> milliseconds;
    const DWORD result = WaitForSingleObject(process, milliseconds);
    if (result == WAIT_FAILED) return Failure();
    if (result != WAIT_OBJECT_0) return "running";
    Unwatch(process);
    return "gone";
}

std::string PostCount(std::istream& in) {
    HANDLE handle = From(g_handles, in);
    LONG count = 0, previous = -1;
    in >> count;
    if (!ReleaseSemaphore(handle, count, &previous)) return Failure();
    return "ok " + std::to_string(previous);
}

std::string Run(const std::string& line);

// Left in place at exit, where a worker may still be asleep in a wait.
probe_workers::Workers& g_workers = *new probe_workers::Workers(Run, [] { return GetLastError(); });

// Nothing when `command` is none of those for whole processes.
std::optional<std::string> RunProcessCommand(const std::string& command, std::istream& in) {
    if (command == "pid") return std::to_string(GetCurrentProcessId());
    if (command == "exit") {
        std::cout << "exiting" << std::endl;
        std::exit(0);
    }
    if (command == "watch") return Watch(in);
    if (command == "terminate") return Terminate(in);
    if (command == "gone") return Gone(in);
    return g_workers.Command(command, in);
}

std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "event" || command == "mutex" || command == "semaphore") {
        return Open(command, in);
    }
    if (command == "wait") {
        HANDLE handle = From(g_handles, in);
        DWORD milliseconds = 0;
        in >> milliseconds;
        return WaitResult(WaitForSingleObject(handle, milliseconds));
    }
    if (command == "set") return Done(SetEvent(From(g_handles, in)));
    if (command == "reset") return Done(ResetEvent(From(g_handles, in)));
    if (command == "release") return Done(ReleaseMutex(From(g_handles, in)));
    if (command == "post") {
        HANDLE handle = From(g_handles, in);
        LONG count = 0;
        in >> count;
        return Done(ReleaseSemaphore(handle, count, nullptr));
    }
    if (command == "postcount") return PostCount(in);
    if (command == "close") return Close(in);
    if (command == "lasterror") return std::to_string(g_lastError);
    if (command == "value") {
        std::string number;
        in >> number;
        return Added(reinterpret_cast<HANDLE>(std::strtoull(number.c_str(), nullptr, 0)));
    }
    if (command == "foreign-release") return ForeignRelease(From(g_handles, in));
    if (command == "sleeper") return Sleeper(in);
    if (command == "woken") return Woken(in);
    if (auto answer = RunProcessCommand(command, in)) return *answer;
    return "error 0 unknown command";
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        const std::string answer = Run(line);
        // Taken before the answer is written, which may set the code itself.
        g_lastError = GetLastError();
        std::cout << answer << std::endl;
    }
    g_closed.resize(g_handles.size());
    for (std::size_t i = 0; i < g_handles.size(); ++i) {
        if (!g_closed[i]) CloseHandle(g_handles[i]);
    }
    return 0;
}
