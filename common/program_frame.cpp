#include "program_frame.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "error_line.h"
#include "error_report.h"
#include "framework/required_object.h"
#include "trace/trace.h"

namespace {

// Why the first write that failed did (its errno), or 0. The buffer of a
// failed write is dropped, so the last flush alone may find nothing to fail on.
constinit std::atomic<int> g_firstWriteError{0};

void NoteFailedWrite() {
    const int error = errno;
    if (std::ferror(stdout) == 0 || error == 0) return;
    int none = 0;
    g_firstWriteError.compare_exchange_strong(none, error);
}

// Flushes standard output and, when anything written to it was lost, says so
// and why; a run that would have ended with 0 then ends with
// kLostOutputExitStatus, while a failure's own status stands.
int FinishOutput(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int flushError = errno;
    if (flushed && std::ferror(stdout) == 0) return status;
    int error = g_firstWriteError.load();
    if (error == 0) error = flushError;
    std::string message = "output was lost: writing to standard output failed";
    if (error != 0) message += std::string(" (") + std::strerror(error) + ")";
    ReportErrorLine(message);
    return status != 0 ? status : kLostOutputExitStatus;
}

}  // namespace

int main(int, char*[], char*[]) {
    LPWSTR commandLine = GetCommandLineW();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!InitFramework(instance, nullptr, commandLine, 0)) {
        wprintf(L"Fatal Error: MFC initialization failed\n");
        NoteFailedWrite();
        return FinishOutput(1);
    }
    return FinishOutput(RunDemo());
}

void PrintText(const char* text) {
    std::cout << text;
    NoteFailedWrite();
}

void PrintLabelLine(const char* label) {
    if (trace::Wraps()) return trace::PrintLabelLine(label, PrintLabelLine);
    PrintText(label);
    PrintText("\n");
}

int RunWorkers(const std::array<Worker, 3>& startOrder,
               const std::array<std::size_t, 3>& waitOrder) {
    std::array<HANDLE, 3> handles{};
    for (std::size_t i = 0; i < startOrder.size(); ++i) {
        const Worker& worker = startOrder[i];
        handles[i] =
            trace::Named(StartWorkerThread(worker.procedure, const_cast<char*>(worker.label)),
                         "thread", worker.label);
        if (handles[i] == nullptr) {
            ReportErrorLine("cannot start the worker \"" + std::string(worker.label) +
                            "\": " + DescribeLastError());
            std::fflush(stdout);
            // The workers already started use the program's globals.
            EndWhileWorkersRun(kObjectFailureExitStatus);
        }
    }
    for (const std::size_t position : waitOrder) {
        WaitForSingleObject(handles[position], INFINITE);
        CloseHandle(handles[position]);
    }
    return 0;
}
