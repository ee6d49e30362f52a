#include "posix/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "posix/futex.h"
#include "posix/kernel_object.h"
#include "posix/last_error.h"
#include "posix/mutex_ownership.h"
#include "trace.h"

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

class ThreadObject final : public posix::KernelObject {
  public:
    explicit ThreadObject(ThreadState* state)
        : KernelObject(posix::ObjectKind::kThread), state_(state) {}

    ~ThreadObject() override {
        if (state_->word.exchange(kHandleClosed, std::memory_order_acq_rel) == kFinished) {
            delete state_;
        }
    }

    posix::WaitOutcome Wait(const posix::Deadline& deadline) override {
        while (state_->word.load(std::memory_order_acquire) == kRunning) {
            if (posix::FutexWait(state_->word, kRunning, deadline, posix::FutexScope::kProcess) ==
                    posix::FutexWaitResult::kTimedOut &&
                state_->word.load(std::memory_order_acquire) == kRunning) {
                return posix::WaitOutcome::kTimedOut;
            }
        }
        return posix::WaitOutcome::kObtained;
    }

  private:
    ThreadState* state_;
};

void* RunThread(void* raw) {
    auto* state = static_cast<ThreadState*>(raw);
    trace::RunThread(state->procedure, state->argument);
    posix::AbandonMutexesOwnedByThisThread();
    const std::atomic<std::uint32_t>& word = state->word;
    if (state->word.exchange(kFinished, std::memory_order_acq_rel) == kHandleClosed) {
        delete state;
        return nullptr;
    }
    // The handle may free the state from here on; waking needs only its address.
    posix::FutexWake(word, posix::kWakeAll, posix::FutexScope::kProcess);
    return nullptr;
}

std::uintptr_t FailedStart(int error) {
    errno = error;
    SetLastError(posix::ErrorCodeFromErrno(error));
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
    auto* state = new ThreadState{procedure, argument};
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, RunThread, state);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete state;
        return FailedStart(error);
    }
    // A thread that has finished already has left the state to its handle.
    return reinterpret_cast<std::uintptr_t>(posix::ToHandle(new ThreadObject(state)));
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

DWORD GetCurrentThreadId() {
    thread_local const DWORD t_id = static_cast<DWORD>(syscall(SYS_gettid));
    return t_id;
}
