/*
 * Runs one wait on a handle in a thread of its own and keeps that thread alive afterwards. The
 * constructor returns once the thread has given its id and been seen asleep, or once a failure has
 * been reported. The thread later stores its result and waits again until End lets it go. Both
 * sides meet in one State, whose mutex guards its fields and whose single condition variable
 * announces the id, the result and the permission to end.
 */
#include "sleeper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "thread_state.h"

namespace testing_support {

namespace {

constexpr auto kBound = std::chrono::seconds(10);

}  // namespace

// Shared with the thread, which may outlive the Sleeper when its wait never
// ends.
struct Sleeper::State {
    std::mutex mutex;
    std::condition_variable changed;
    pid_t tid = 0;
    std::optional<DWORD> result;
    Clock::time_point endedAt = Clock::now();
    bool mayEnd = false;
};

Sleeper::Sleeper(HANDLE handle, DWORD milliseconds) : Sleeper(handle, milliseconds, nullptr) {}

Sleeper::Sleeper(HANDLE handle, DWORD milliseconds, std::function<void(DWORD)> then)
    : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, handle, milliseconds, then = std::move(then)] {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->tid = gettid();
        }
        state->changed.notify_all();
        const DWORD result = WaitForSingleObject(handle, milliseconds);
        // Taken before `then` runs and before the lock, so that neither delays the recorded time.
        const Clock::time_point endedAt = Clock::now();
        // Runs without the mutex and before the result is stored, so whoever sees a result knows
        // `then` has returned.
        if (then) then(result);
        std::unique_lock<std::mutex> lock(state->mutex);
        state->result = result;
        state->endedAt = endedAt;
        state->changed.notify_all();
        // The wait gives the mutex up, so the result can be read while the thread lives on.
        state->changed.wait(lock, [&] { return state->mayEnd; });
    });
    pid_t tid = 0;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, kBound, [&] { return state_->tid != 0; });
        tid = state_->tid;
    }
    if (tid == 0) {
        ADD_FAILURE() << "the sleeper's thread never started";
        return;
    }
    asleepIn_ = WaitUntilAsleep(getpid(), tid, kBound);
    // Asleep after its wait, the thread waits for End: that is no sleep in it.
    if (Released()) {
        ADD_FAILURE() << "the sleeper's wait ended before it slept: " << *state_->result;
        asleepIn_ = -1;
    } else if (asleepIn_ < 0) {
        ADD_FAILURE() << "the sleeper never slept";
    }
}

pid_t Sleeper::Tid() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->tid;
}

bool Sleeper::Released() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->result.has_value();
}

std::optional<DWORD> Sleeper::ResultWithin(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, bound, [&] { return state_->result.has_value(); });
    return state_->result;
}

Sleeper::Clock::time_point Sleeper::EndedAt() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->endedAt;
}

std::optional<DWORD> Sleeper::Finish(std::chrono::milliseconds bound) {
    const std::optional<DWORD> result = ResultWithin(bound);
    End();
    return result;
}

void Sleeper::End() {
    // True after an earlier End and for a moved-from Sleeper, so the destructor may follow Finish.
    if (!thread_.joinable()) return;
    if (!ResultWithin(kBound)) {
        ADD_FAILURE() << "the sleeper's wait never ended; its thread is left in it";
        thread_.detach();
        return;
    }
    {
        // Set under the mutex, or the thread could miss the notification between its check and its
        // sleep.
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->mayEnd = true;
    }
    state_->changed.notify_all();
    thread_.join();
}

}  // namespace testing_support
