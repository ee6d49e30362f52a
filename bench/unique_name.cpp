/*
 * Builds names from the process id and an atomic counter, so concurrent calls in one process still
 * differ.
 */
#include "unique_name.h"

#include <unistd.h>

#include <atomic>

namespace bench {

std::wstring UniqueName(const wchar_t* what) {
    static std::atomic<unsigned> s_counter{0};
    return L"layer-bench-" + std::to_wstring(getpid()) + L"-" + what + L"-" +
           std::to_wstring(s_counter.fetch_add(1));
}

}  // namespace bench
