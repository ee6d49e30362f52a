#include "program_frame.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "framework/required_object.h"
#include "trace.h"

int main(int, char*[], char*[]) {
    LPWSTR command_line = GetCommandLineW();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!InitFramework(instance, nullptr, command_line, 0)) {
        wprintf(L"Fatal Error: MFC initialization failed\n");
        return 1;
    }
    return RunDemo();
}

void PrintLabelLine(const char* label) {
    if (trace::Wraps()) return trace::PrintLabelLine(label, PrintLabelLine);
    std::cout << label;
    std::cout << "\n";
}

int RunWorkers(const std::array<Worker, 3>& start_order,
               const std::array<std::size_t, 3>& wait_order) {
    std::array<HANDLE, 3> handles{};
    for (std::size_t i = 0; i < start_order.size(); ++i) {
        const Worker& worker = start_order[i];
        handles[i] =
            trace::Named(StartWorkerThread(worker.procedure, const_cast<char*>(worker.label)),
                         "thread", worker.label);
        if (handles[i] == nullptr) {
            std::fprintf(stderr, "cannot start the worker \"%s\": %s\n", worker.label,
                         DescribeLastError().c_str());
            std::fflush(stdout);
            std::_Exit(kObjectFailureExitStatus);
        }
    }
    for (const std::size_t position : wait_order) {
        WaitForSingleObject(handles[position], INFINITE);
        CloseHandle(handles[position]);
    }
    return 0;
}
