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
//
// A failure answers "error CODE REASON".
#include <cstdio>
#include <cstdlib>
#include <iostream>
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

std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "root") {
        std::string root;
        in >> root;
        // The root replaces the namespace the suite gives every test, too.
        unsetenv("SYNC_DEMOS_NAMESPACE");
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
