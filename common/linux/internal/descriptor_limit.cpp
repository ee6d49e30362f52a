#include "linux/internal/descriptor_limit.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace linux_layer {

namespace {

// The soft limit before the layer first raised it; 0 while it has not.
std::atomic<rlim_t> g_original{0};

// In a fork child, which has one thread: only system calls.
void RestoreInChild() {
    const rlim_t original = g_original.load(std::memory_order_relaxed);
    if (original == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = original < limit.rlim_max ? original : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) g_original.store(0, std::memory_order_relaxed);
}

}  // namespace

bool RaiseDescriptorLimit() {
    static std::once_flag s_registered;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= limit.rlim_max) return g_original.load() != 0;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    std::call_once(s_registered, [] { pthread_atfork(nullptr, nullptr, RestoreInChild); });
    rlim_t none = 0;
    g_original.compare_exchange_strong(none, before);
    return true;
}

}  // namespace linux_layer
