/*
 * Gives each thread its own log through a thread-local pointer, so events are collected without a
 * lock; g_pid must be set before the first Log(), which copies it.
 */
#include "trace/thread_log.h"

#include <sys/mman.h>

#include <cstdlib>
#include <ctime>
#include <new>

#include "trace/events.h"
#include "trace/trace.h"
#include "trace/trace_file.h"

namespace trace {

long g_pid = 0;

namespace {

thread_local ThreadLog* t_log = nullptr;
thread_local bool t_inRecordedCall = false;

}  // namespace

std::uint64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

ThreadLog& Log() {
    if (t_log != nullptr) return *t_log;
    // Mapped, not allocated: a worker thread that allocates nothing of its own
    // is spared a malloc arena.
    void* memory = mmap(nullptr, sizeof(ThreadLog), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    t_log = new (memory) ThreadLog();
    t_log->pid = g_pid;
    t_log->tid = GetCurrentThreadId();
    // On Linux a process's first thread has the process id as its thread id.
    if (static_cast<long>(t_log->tid) == g_pid) ThreadNamed(*t_log, Now(), "main");
    return *t_log;
}

void Flush(ThreadLog& log) {
    WriteOut(log.data, log.used);
    log.used = 0;
}

void EndThreadLog() {
    if (t_log == nullptr) return;
    Flush(*t_log);
    t_log->~ThreadLog();
    munmap(t_log, sizeof(ThreadLog));
    // A later Log() on this thread then maps a new log instead of using the unmapped memory.
    t_log = nullptr;
}

void DropThreadLogInForkChild() {
    if (t_log == nullptr) return;
    t_log->used = 0;
    t_log->holds = 0;
}

// A flag, not a count: an inner scope's end would clear it for the outer one, so scopes must not
// nest.
RecordedCall::RecordedCall() { t_inRecordedCall = true; }

RecordedCall::~RecordedCall() { t_inRecordedCall = false; }

bool OutsideRecordedCall() { return !t_inRecordedCall; }

}  // namespace trace
