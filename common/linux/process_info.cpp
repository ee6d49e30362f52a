#include "linux/process_info.h"

#include <cwchar>
#include <string>

#include "linux/internal/pre_main.h"
#include "linux/internal/wide_text.h"
#include "linux/last_error.h"

extern "C" char __executable_start;  // set by the linker at the start of the image

namespace {

std::wstring QuotedArgument(const std::wstring& argument) {
    // An empty argument is quoted as well, since it would otherwise vanish between two spaces.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    for (const wchar_t c : argument) {
        // Escapes apply only inside quotes: a\b stays as it is, while the argument x "y" becomes
        // "x \"y\"".
        if (c == L'"' || c == L'\\') quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

// The command line, made from the arguments as the program got them: the C
// library calls every function of the image's .init_array with main's argc,
// argv and envp (reading them back from /proc/self/cmdline through a stream
// cost every start some 70 us). Made before main, so that no thread is ever
// inside its first making when another forks (pre_main.h); never destroyed,
// so valid until the very end.
constinit std::wstring* g_line = nullptr;

[[gnu::constructor(linux_layer::pre_main::kArguments)]] void KeepArguments(int argc, char** argv,
                                                                           char**) {
    auto* line = new std::wstring();
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        if (!line->empty()) *line += L' ';
        *line += QuotedArgument(linux_layer::WideFromUtf8(argv[i]));
    }
    g_line = line;
}

}  // namespace

LPWSTR GetCommandLineW() {
    // Empty only for a call made before the arguments are kept.
    static constinit wchar_t s_none[1] = {};
    return g_line != nullptr ? g_line->data() : s_none;
}

HMODULE GetModuleHandleW(LPCWSTR module_name) {
    // Only the main image can be asked for; a name, even an empty one, is refused.
    if (module_name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &__executable_start;
}
