/*
 * Answers questions about the running process: its command line as one wide string, and a handle
 * for its main image. The command line is rebuilt from the NUL-separated arguments the kernel
 * exposes, each decoded from UTF-8 and quoted where needed, then kept for later calls.
 */
#include "linux/process_info.h"

#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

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

std::wstring ReadCommandLine() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::wstring line;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (!line.empty()) line += L' ';
        line += QuotedArgument(linux_layer::WideFromUtf8(raw.substr(start, end - start)));
        start = end + 1;
    }
    return line;
}

}  // namespace

LPWSTR GetCommandLineW() {
    // Built once, on the first call; later calls return the same buffer, so a caller's write to it
    // shows up in them.
    static std::wstring& s_line = *new std::wstring(ReadCommandLine());  // valid until the very end
    return s_line.data();
}

HMODULE GetModuleHandleW(LPCWSTR module_name) {
    // Only the main image can be asked for; a name, even an empty one, is refused.
    if (module_name != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &__executable_start;
}
