#include "trace/handle_names.h"

#include <atomic>

#include "trace/escape.h"

namespace trace {

constinit linux_layer::Mutex g_namesMutex;

namespace {

// Entries are filled before they are counted and never change after, except
// that a closed handle's entry lets go of it.
struct NameEntry {
    std::atomic<const void*> handle{nullptr};
    const char* kind = nullptr;
    std::size_t nameLength = 0;
    char name[kNameBytes] = {};
};

constinit NameEntry g_names[kNameEntries];
constinit std::atomic<std::size_t> g_nameCount{0};

// The newest entry for `key`, or null.
const NameEntry* Lookup(const void* key) {
    if (key == nullptr) return nullptr;  // a closed handle's entry holds null
    for (std::size_t i = g_nameCount.load(std::memory_order_acquire); i-- > 0;) {
        if (g_names[i].handle.load(std::memory_order_acquire) == key) return &g_names[i];
    }
    return nullptr;
}

template <typename Char>
void RememberText(const void* key, const char* kind, const Char* name) EXCLUDES(g_namesMutex) {
    linux_layer::MutexLock guard(g_namesMutex);
    const std::size_t count = g_nameCount.load(std::memory_order_relaxed);
    if (count == kNameEntries) return;  // from then on, later objects are unnamed
    NameEntry& entry = g_names[count];
    entry.kind = kind;
    entry.nameLength = Escape(name, entry.name, kNameBytes);
    entry.handle.store(key, std::memory_order_relaxed);
    g_nameCount.store(count + 1, std::memory_order_release);
}

}  // namespace

void Remember(const void* key, const char* kind, const char* name) {
    RememberText(key, kind, name);
}

void Remember(const void* key, const char* kind, const wchar_t* name) {
    RememberText(key, kind, name);
}

void Forget(const void* key) {
    for (std::size_t i = 0; i < g_nameCount.load(std::memory_order_acquire); ++i) {
        const void* expected = key;
        g_names[i].handle.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

Subject SubjectOf(HANDLE handle) {
    const NameEntry* entry = Lookup(handle);
    if (entry == nullptr) return {handle, "object", {}};
    return {handle, entry->kind, std::string_view(entry->name, entry->nameLength)};
}

Subject SubjectOf(LPCRITICAL_SECTION section) { return {section, "critical section", {}}; }

void LockNamesForFork() { g_namesMutex.lock(); }

void UnlockNamesAfterFork() { g_namesMutex.unlock(); }

}  // namespace trace
