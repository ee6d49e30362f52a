// A thread of this process asleep in a wait on a handle, for the tests of
// what wakes it and what it then obtains.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform.h"

namespace testing_support {

// A thread that calls WaitForSingleObject(handle, milliseconds). It exists
// once the thread sleeps in the kernel in that call, as /proc shows it: in a
// system call other than read(2), before the wait has ended. A thread not
// seen so within 10 s is the test's failure. After its wait the thread stays
// until End (or Finish, or the destructor), so that a mutex it obtained is
// its own until then, and its end abandons it.
class Sleeper {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Sleeper(HANDLE handle, DWORD milliseconds = INFINITE);
    // The same, and its thread runs `then` with the wait's result before it
    // gives the result.
    Sleeper(HANDLE handle, DWORD milliseconds, std::function<void(DWORD)> then);
    ~Sleeper() { End(); }
    // Its thread shares nothing with the object but the state it keeps.
    Sleeper(Sleeper&&) = default;
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // The system call it was seen asleep in (SYS_futex where the layer's wait
    // sleeps on its word), or -1 when it was not.
    long AsleepIn() const { return asleepIn_; }
    // Its thread's id, or 0 when the thread never started.
    pid_t Tid() const;
    pthread_t Native() { return thread_.native_handle(); }

    // Whether its wait has ended.
    bool Released() const;
    // What its wait returned, once the wait has ended within `bound`; nothing
    // when it has not.
    std::optional<DWORD> ResultWithin(std::chrono::milliseconds bound) const;
    // When its wait ended; the time of construction while it has not.
    Clock::time_point EndedAt() const;
    // ResultWithin(bound), then End.
    std::optional<DWORD> Finish(std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Lets the thread end, once its wait has: within 10 s, or it is the test's
    // failure and the thread is left in its wait.
    void End();

  private:
    struct State;
    std::shared_ptr<State> state_;
    long asleepIn_ = -1;
    std::thread thread_;
};

}  // namespace testing_support
