#include "linux/internal/mapping_guard.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "linux/internal/printable_text.h"
#include "linux/internal/program_name.h"

namespace linux_layer {

namespace {

// More mappings than this at once go unguarded, as before.
constexpr std::size_t kGuarded = 1024;

// A slot's start while it is being filled or emptied; no mapping starts there.
constexpr std::uintptr_t kClaimed = 1;

// Read by the handler at any moment, and claimed without a lock, so that a
// child made by fork never waits for a thread it does not have: a slot's
// range is published after its line, and withdrawn before the line goes.
struct Guarded {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<const std::string*> line{nullptr};
};

constinit Guarded g_guarded[kGuarded];
constinit struct sigaction g_previous {};

const std::string* LineFor(std::uintptr_t address) {
    for (const Guarded& slot : g_guarded) {
        const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
        if (start > kClaimed && address >= start &&
            address - start < slot.size.load(std::memory_order_relaxed)) {
            return slot.line.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

// Set by the first thread to end the process; the line goes out once.
constinit std::atomic<bool> g_ending{false};
// Only that thread fills it, so a handler needs no stack for it.
constinit char g_text[8192] = {};

// Async-signal-safe: write(2), pause(2) and _exit(2) only. The line is written
// whole in one write, by the first thread to come; any other, faulting at the
// same moment, waits for that one's _exit.
[[noreturn]] void EndWith(const std::string& line, const char* reason, const char* call,
                          const char* detail) {
    if (g_ending.exchange(true)) {
        for (;;) pause();
    }
    std::size_t used = 0;
    for (const char* part : {line.c_str(), reason, call, detail}) {
        if (part == nullptr) continue;
        const std::size_t length = std::min(std::strlen(part), sizeof g_text - 1 - used);
        std::memcpy(g_text + used, part, length);
        used += length;
    }
    g_text[used++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, g_text, used);
    _exit(2);
}

void OnBus(int signal, siginfo_t* info, void*) {
    if (info->si_code > 0) {
        if (const std::string* line = LineFor(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
            EndWith(*line, "its file was cut short while in use", nullptr, nullptr);
        }
    }
    // Not ours: as the previous disposition would have it. A fault comes back
    // when the instruction runs again; a sent signal is sent again.
    sigaction(SIGBUS, &g_previous, nullptr);
    if (info->si_code <= 0) raise(signal);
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
    static std::atomic<bool> s_installed{false};
    if (!s_installed.exchange(true)) InstallHandler();
    const auto* line = new std::string(
        PrintableText(ProgramName() + ": the named object in " + path + " cannot be used: "));
    for (Guarded& slot : g_guarded) {
        std::uintptr_t empty = 0;
        if (!slot.start.compare_exchange_strong(empty, kClaimed, std::memory_order_acquire)) {
            continue;
        }
        slot.line.store(line, std::memory_order_relaxed);
        slot.size.store(size, std::memory_order_relaxed);
        slot.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
        return;
    }
    delete line;
}

void ForgetMapping(const void* start) {
    for (Guarded& slot : g_guarded) {
        auto mapped = reinterpret_cast<std::uintptr_t>(start);
        if (!slot.start.compare_exchange_strong(mapped, kClaimed, std::memory_order_acq_rel)) {
            continue;
        }
        slot.size.store(0, std::memory_order_relaxed);
        delete slot.line.exchange(nullptr, std::memory_order_acq_rel);
        slot.start.store(0, std::memory_order_release);
        return;
    }
}

void FailIfGuarded(const void* address, const char* call, int error) {
    const std::string* line = LineFor(reinterpret_cast<std::uintptr_t>(address));
    if (line == nullptr) return;
    const std::string detail = std::string(" failed: ") + std::strerror(error) + ")";
    EndWith(*line, "its file was cut short or overwritten while in use (", call, detail.c_str());
}

void EndIfGuarded(const void* address, const char* reason) {
    if (const std::string* line = LineFor(reinterpret_cast<std::uintptr_t>(address))) {
        EndWith(*line, reason, nullptr, nullptr);
    }
}

}  // namespace linux_layer
