#include "linux/process_info.h"

#include <cwchar>
#include <string>

#include "linux/internal/wide_text.h"
#include "linux/last_error.h"

extern "C" char __executable_start;  // set by the linker at the start of the image

namespace {

std::wstring QuotedArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (const wchar_t c : argument) {
        if (c == L'"' || c == L'\\') quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

// The arguments as the program got them. The C library calls every function
// of the image's .init_array with main's argc, argv and envp; this one is
// among the first (the layer's own priority), before any global of the
// programs is made. Reading them back from /proc/self/cmdline through a
// stream cost every start some 70 us.
int g_argc = 0;
char** g_argv = nullptr;

void KeepArguments(int argc, char** argv, char**) {
    g_argc = argc;
    g_argv = argv;
}

[[gnu::used, gnu::section(".init_array.00101")]] void (*s_keepArguments)(int, char**,
                                                                         char**) = KeepArguments;

std::wstring JoinArguments() {
    std::wstring line;
    for (int i = 0; i < g_argc && g_argv != nullptr && g_argv[i] != nullptr; ++i) {
        if (!line.empty()) line += L' ';
        line += QuotedArgument(linux_layer::WideFromUtf8(g_argv[i]));
    }
    return line;
}

}  // namespace

LPWSTR GetCommandLineW() {
    static std::wstring& s_line = *new std::wstring(JoinArguments());  // valid until the very end
    return s_line.data();
}

HMODULE GetModuleHandleW(LPCWSTR module_name) {
    if (module_name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &__executable_start;
}
