// The pieces of the peers a Linux program would use instead of the layer's
// named kinds, shared by the benchmarks that set them beside the layer.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>

#include "team.h"

namespace bench {

// A new unique object name written into the block's first name, for the
// members to open; returns it.
const wchar_t* NameInBlock(TeamBlock& block, const wchar_t* what);

// Makes `mutex`, in shared memory, a process-shared robust mutex for as long as
// this lives.
class RobustMutexInit {
  public:
    explicit RobustMutexInit(pthread_mutex_t& mutex);
    ~RobustMutexInit();
    RobustMutexInit(const RobustMutexInit&) = delete;
    RobustMutexInit& operator=(const RobustMutexInit&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

// Locks a robust mutex, taking it over (as a user would) when its owner died.
bool LockRobust(pthread_mutex_t& mutex);

// A POSIX named semaphore with a new name (written to `name`), created with
// `value` counts and removed again, name and all, when this goes.
class NewPosixSemaphore {
  public:
    NewPosixSemaphore(char* name, std::size_t capacity, unsigned value);
    ~NewPosixSemaphore();
    NewPosixSemaphore(const NewPosixSemaphore&) = delete;
    NewPosixSemaphore& operator=(const NewPosixSemaphore&) = delete;

    sem_t* Get() const { return semaphore_; }

  private:
    const char* name_;
    sem_t* semaphore_;
};

// A POSIX semaphore name of this run, new on every call.
void NewSemaphoreName(char* name, std::size_t capacity);

// sem_wait, resumed after a signal.
bool WaitPosix(sem_t* semaphore);

}  // namespace bench
