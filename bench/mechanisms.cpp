/*
 * Creates robust mutexes and named semaphores whose constructors end the process if creation fails
 * and whose destructors undo it, while the lock and wait helpers report failure as false. Names go
 * into buffers the caller supplies, from which other members can open the objects.
 */
#include "mechanisms.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unique_name.h"

namespace bench {

const wchar_t* NameInBlock(TeamBlock& block, const wchar_t* what) {
    // copy writes no terminator, so the array must already hold zeros past the copied characters.
    UniqueName(what).copy(block.names[0], kNameLength - 1);
    return block.names[0];
}

RobustMutexInit::RobustMutexInit(pthread_mutex_t& mutex) : mutex_(mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int error = pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        // pthread calls return their error, whereas perror reads errno.
        errno = error;
        std::perror("cannot make a robust process-shared mutex");
        std::exit(EXIT_FAILURE);
    }
}

RobustMutexInit::~RobustMutexInit() { pthread_mutex_destroy(&mutex_); }

bool LockRobust(pthread_mutex_t& mutex) {
    const int error = pthread_mutex_lock(&mutex);
    // EOWNERDEAD still grants the lock; unlocking without marking it consistent would make the
    // mutex permanently unusable.
    if (error == EOWNERDEAD) return pthread_mutex_consistent(&mutex) == 0;
    return error == 0;
}

void NewSemaphoreName(char* name, std::size_t capacity) {
    static std::atomic<unsigned> s_counter{0};
    // With pid 1234, successive calls end in 1234-semaphore-0, then 1234-semaphore-1.
    std::snprintf(name, capacity, "/layer-bench-%d-semaphore-%u", static_cast<int>(getpid()),
                  s_counter.fetch_add(1));
}

NewPosixSemaphore::NewPosixSemaphore(char* name, std::size_t capacity, unsigned value)
    : name_(name) {
    NewSemaphoreName(name, capacity);
    // O_EXCL refuses an existing name, whose count would override `value`.
    semaphore_ = sem_open(name, O_CREAT | O_EXCL, 0600, value);
    if (semaphore_ == SEM_FAILED) {
        std::perror("cannot create a POSIX named semaphore");
        std::exit(EXIT_FAILURE);
    }
}

NewPosixSemaphore::~NewPosixSemaphore() {
    sem_close(semaphore_);
    // name_ is the caller's buffer, so it must stay unchanged until here.
    sem_unlink(name_);
}

bool WaitPosix(sem_t* semaphore) {
    while (sem_wait(semaphore) == -1) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace bench
