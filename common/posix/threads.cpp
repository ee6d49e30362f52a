#include "posix/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include "posix/futex.h"
#include "posix/kernel_object.h"
#include "posix/last_error.h"
#include "posix/mutex_ownership.h"

namespace {

// What a thread and its handle share; it outlives whichever of the two ends last.
struct ThreadState {
    void (*procedure)(void*);
    void* argument;
    // 0 while the thread runs, 1 once it has finished.
    std::atomic<std::uint32_t> finished{0};
};

class ThreadObject final : public posix::KernelObject {
  public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state)
        : KernelObject(posix::ObjectKind::kThread), state_(std::move(state)) {}

    posix::WaitOutcome Wait(const posix::Deadline& deadline) override {
        while (state_->finished.load(std::memory_order_acquire) == 0) {
            if (posix::FutexWait(state_->finished, 0, deadline, posix::FutexScope::kProcess) ==
                    posix::FutexWaitResult::kTimedOut &&
                state_->finished.load(std::memory_order_acquire) == 0) {
                return posix::WaitOutcome::kTimedOut;
            }
        }
        return posix::WaitOutcome::kObtained;
    }

  private:
    std::shared_ptr<ThreadState> state_;
};

void* RunThread(void* raw) {
    const std::shared_ptr<ThreadState> state = [raw] {
        std::unique_ptr<std::shared_ptr<ThreadState>> start(
            static_cast<std::shared_ptr<ThreadState>*>(raw));
        return std::move(*start);
    }();
    state->procedure(state->argument);
    posix::AbandonMutexesOwnedByThisThread();
    state->finished.store(1, std::memory_order_release);
    posix::FutexWake(state->finished, posix::kWakeAll, posix::FutexScope::kProcess);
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
    auto state = std::make_shared<ThreadState>();
    state->procedure = procedure;
    state->argument = argument;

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
    auto* handle = new ThreadObject(state);
    auto* startState = new std::shared_ptr<ThreadState>(state);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, RunThread, startState);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete startState;
        delete handle;
        return FailedStart(error);
    }
    return reinterpret_cast<std::uintptr_t>(posix::ToHandle(handle));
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
