#include "error_report.h"

#include <cwchar>
#include <string_view>

namespace {

std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int wideLength = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wideLength, result.data(), length, nullptr,
                        nullptr);
    return result;
}

// The system's message for `code`, without the line break and full stop it
// ends with, since the report is one line of its own.
std::wstring SystemMessage(DWORD code) {
    LPWSTR buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring message = length != 0 ? std::wstring(buffer, length) : std::wstring();
    LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? L"the system call failed" : message;
}

}  // namespace

std::string DescribeLastError() {
    const DWORD code = GetLastError();
    return Utf8FromWide(SystemMessage(code)) + " (error " + std::to_string(code) + ")";
}

// Without WC_ERR_INVALID_CHARS the conversion writes U+FFFD for an unpaired surrogate.
std::string TextForReport(LPCWSTR text) { return Utf8FromWide(text); }

std::string ProgramName() {
    std::wstring path(MAX_PATH, L'\0');
    DWORD length;
    // The name is cut short, without failing, when the buffer is too small.
    while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
           path.size()) {
        path.resize(path.size() * 2);
    }
    path.resize(length);
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    constexpr std::size_t kExtension = 4;
    if (name.size() > kExtension &&
        _wcsicmp(name.c_str() + name.size() - kExtension, L".exe") == 0) {
        name.resize(name.size() - kExtension);
    }
    return Utf8FromWide(name);
}
