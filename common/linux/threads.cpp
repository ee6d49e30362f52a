// The thread-end protocol.
//
// A thread and its handle share a ThreadState whose word goes from kRunning to
// kFinished (the thread's last act) or to kHandleClosed (the handle's), never
// back. Whichever side moves it second frees the state; the exchange tells
// each side which it was. A wait sleeps on the word while it reads kRunning;
// the thread wakes every sleeper after its exchange, which needs only the
// word's address, since the handle may free the state at once. No wake-up is
// lost: a waiter that read kRunning sleeps only while the word still holds it.
// Two parties and one exchange each: no model in models/ checks it, and
// tests/unit/threads_test.cpp waits on threads that have ended and on threads
// still running. The exchanges are
// acquire-release, so whichever side frees the state sees all the other did;
// a successful wait's acquire load of kFinished synchronises with the thread's
// exchange, after everything the thread did. The one relaxed store, in a
// failed start, comes before any other thread could see the state.
#include "linux/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "linux/handles.h"
#include "linux/internal/error_detail.h"
#include "linux/internal/futex.h"
#include "linux/internal/kernel_object.h"
#include "linux/internal/pre_main.h"
#include "linux/internal/trace_hooks.h"
#include "linux/last_error.h"

namespace {

// What a thread and its handle share. Whichever of the two lets go of it last
// frees it, and that is the handle unless it is closed while the thread still
// runs: a thread that neither allocates nor frees memory of its own is spared
// setting up a malloc arena, which costs more than the demos' whole work.
struct ThreadState {
    void (*procedure)(void*);
    void* argument;
    // kRunning, then kFinished or kHandleClosed, whichever comes first; waits
    // sleep on it while it is kRunning.
    std::atomic<std::uint32_t> word{0};
};

constexpr std::uint32_t kRunning = 0;
constexpr std::uint32_t kFinished = 1;
constexpr std::uint32_t kHandleClosed = 2;

class ThreadKernelObject final : public linux_layer::KernelObject {
  public:
    static constexpr linux_layer::ObjectKind kKind = linux_layer::ObjectKind::kThread;
    explicit ThreadKernelObject(ThreadState* state) : KernelObject(kKind), state_(state) {}

    ~ThreadKernelObject() override {
        const std::uint32_t before =
            state_->word.exchange(kHandleClosed, std::memory_order_acq_rel);
        // The handle closes once, so the word cannot already say so.
        assert(before == kRunning || before == kFinished);
        if (before == kFinished) delete state_;
    }

    linux_layer::WaitOutcome Wait(DWORD milliseconds) override {
        const auto deadline = linux_layer::Deadline::After(milliseconds);
        while (state_->word.load(std::memory_order_acquire) == kRunning) {
            if (linux_layer::FutexWait(state_->word, kRunning, deadline,
                                       linux_layer::FutexScope::kProcess) ==
                    linux_layer::FutexWaitResult::kTimedOut &&
                state_->word.load(std::memory_order_acquire) == kRunning) {
                return linux_layer::WaitOutcome::kTimedOut;
            }
        }
        return linux_layer::WaitOutcome::kObtained;
    }

  private:
    ThreadState* state_;
};

void* RunThread(void* raw) {
    auto* state = static_cast<ThreadState*>(raw);
    if (trace::LayerOn()) {
        trace::g_layerHooks->runThread(state->procedure, state->argument);
    } else {
        state->procedure(state->argument);
    }
    const std::atomic<std::uint32_t>& word = state->word;
    const std::uint32_t before = state->word.exchange(kFinished, std::memory_order_acq_rel);
    // The thread finishes once, so the word cannot already say so.
    assert(before == kRunning || before == kHandleClosed);
    if (before == kHandleClosed) {
        delete state;
        return nullptr;
    }
    // The handle may free the state from here on; waking needs only its address.
    linux_layer::FutexWake(word, linux_layer::kWakeAll, linux_layer::FutexScope::kProcess);
    return nullptr;
}

// Why no thread could be started, for the one line a program reports it in.
const char* StartFailureReason(int error) {
    switch (error) {
        case EAGAIN:
            // Also what the C library says when it cannot map a thread's stack.
            return "the system's limit on threads was reached, or memory for another thread ran "
                   "out";
        case ENOMEM:
            return "out of memory";
        case EINVAL:
            return "the thread's procedure or stack size is not valid";
        default:
            return "no thread could be started";
    }
}

std::uintptr_t FailedStart(int error) {
    // What the original platform gives when it has no resources for a thread.
    const DWORD code =
        error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : linux_layer::ErrorCodeFromErrno(error);
    linux_layer::SetLastErrorDetail(
        code, std::string(StartFailureReason(error)) + " (" + std::strerror(error) + ")");
    errno = error;
    return ~static_cast<std::uintptr_t>(0);
}

}  // namespace

std::uintptr_t _beginthread(void (*procedure)(void*), unsigned stack_size, void* argument) {
    if (procedure == nullptr) return FailedStart(EINVAL);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Like the original runtime, a small stack size is rounded up, not refused.
    if (stack_size != 0 &&
        pthread_attr_setstacksize(
            &attributes,
            std::max<std::size_t>(stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN))) != 0) {
        pthread_attr_destroy(&attributes);
        return FailedStart(EINVAL);
    }
    // The handle comes first, so that a thread never runs without one.
    auto* state = new ThreadState{procedure, argument};
    HANDLE handle = linux_layer::ToHandle(new ThreadKernelObject(state));
    if (handle == nullptr) {
        pthread_attr_destroy(&attributes);
        delete state;
        errno = EAGAIN;
        return ~static_cast<std::uintptr_t>(0);
    }
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, RunThread, state);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // As if the thread had finished, so that closing the handle frees the state.
        state->word.store(kFinished, std::memory_order_relaxed);
        CloseHandle(handle);
        return FailedStart(error);
    }
    // A thread that has finished already has left the state to its handle.
    return reinterpret_cast<std::uintptr_t>(handle);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1'000'000L};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

namespace {

DWORD KernelThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }

thread_local DWORD t_threadId = 0;
std::atomic<DWORD> s_processId{0};

// A child of fork runs with new ids while its memory still holds the parent's:
// the one thread there learns its own.
void LearnIdsInChild() {
    t_threadId = KernelThreadId();
    s_processId.store(static_cast<DWORD>(getpid()), std::memory_order_relaxed);
}
[[gnu::constructor(linux_layer::pre_main::kChildCorrections)]] void RegisterForFork() {
    pthread_atfork(nullptr, nullptr, LearnIdsInChild);
}

}  // namespace

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = KernelThreadId();
    return t_threadId;
}

DWORD GetCurrentProcessId() {
    DWORD id = s_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<DWORD>(getpid());
        s_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}
