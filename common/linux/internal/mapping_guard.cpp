#include "linux/internal/mapping_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "error_report.h"

namespace linux_layer {

namespace {

// More mappings than this at once go unguarded, as before.
constexpr std::size_t kGuarded = 1024;

// Read by the handler at any moment: a slot's range is published after its
// line, and cleared before the line is let go.
struct Guarded {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<const std::string*> line{nullptr};
};

constinit Guarded g_guarded[kGuarded];
constinit std::mutex g_slotsMutex;
constinit struct sigaction g_previous {};

const std::string* LineFor(std::uintptr_t address) {
    for (const Guarded& slot : g_guarded) {
        const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start != 0 && address >= start &&
            address - start < slot.size.load(std::memory_order_relaxed)) {
            return slot.line.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

// Async-signal-safe: write(2) and _exit(2) only.
[[noreturn]] void EndWith(const std::string& line, const char* reason, const char* call,
                          const char* detail) {
    const char* parts[] = {line.data(), reason, call, detail, "\n"};
    for (const char* part : parts) {
        if (part == nullptr) continue;
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, part, std::strlen(part));
    }
    _exit(2);
}

void OnBus(int signal, siginfo_t* info, void* context) {
    if (info->si_code > 0) {
        if (const std::string* line = LineFor(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
            EndWith(*line, "its file was cut short while in use", nullptr, nullptr);
        }
    }
    // Not ours: as the previous disposition would have it. A fault comes back
    // when the instruction runs again; a sent signal is sent again.
    sigaction(SIGBUS, &g_previous, nullptr);
    if (info->si_code <= 0) {
        raise(signal);
    } else if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
    }
}

void InstallHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

void GuardMapping(const void* start, std::size_t size, const std::string& path) {
    static std::once_flag s_installed;
    std::call_once(s_installed, InstallHandler);
    const auto* line =
        new std::string(ProgramName() + ": the named object in " + path + " cannot be used: ");
    std::lock_guard<std::mutex> guard(g_slotsMutex);
    for (Guarded& slot : g_guarded) {
        if (slot.start.load(std::memory_order_relaxed) != 0) continue;
        slot.line.store(line, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
        return;
    }
    delete line;
}

void ForgetMapping(const void* start) {
    std::lock_guard<std::mutex> guard(g_slotsMutex);
    for (Guarded& slot : g_guarded) {
        if (slot.start.load(std::memory_order_relaxed) != reinterpret_cast<std::uintptr_t>(start)) {
            continue;
        }
        slot.start.store(0, std::memory_order_release);
        delete slot.line.exchange(nullptr, std::memory_order_acq_rel);
        return;
    }
}

void FailIfGuarded(const void* address, const char* call, int error) {
    const std::string* line = LineFor(reinterpret_cast<std::uintptr_t>(address));
    if (line == nullptr) return;
    const std::string detail = std::string(" failed: ") + std::strerror(error) + ")";
    EndWith(*line, "its file was cut short or overwritten while in use (", call, detail.c_str());
}

}  // namespace linux_layer
