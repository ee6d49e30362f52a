/*
 * Makes names distinct by process id and by a counter that is atomic, so threads calling at once
 * still get different numbers.
 */
#include "unique_name.h"

#include <unistd.h>

#include <atomic>

namespace testing_support {

std::wstring UniqueName(const std::wstring& stem) {
    static std::atomic<int> s_counter{0};
    return stem + L"-" + std::to_wstring(getpid()) + L"-" + std::to_wstring(s_counter++);
}

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t c : text) narrow += static_cast<char>(c);
    return narrow;
}

}  // namespace testing_support
