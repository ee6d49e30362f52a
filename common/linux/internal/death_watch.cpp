// The death watch.
//
// One thread per process, started on first use with every signal blocked (the
// signals are the program's: a key wait, Ctrl+C, Ctrl+Z), sleeps in poll(2)
// on a process descriptor of each watched process and on an eventfd that says
// the set has changed. When a watched process ends it recovers, under its
// mutex, what that process held in the watch's region; a sleeper removing its
// watch takes the same mutex, so no recovery runs on a region whose sleeper has
// gone. The thread alone closes descriptors, between polls, so a descriptor
// number is never reused under a poll still using it. Why a sleeper misses no
// end is in death_watch.h; models/semaphore.pml checks this thread as its
// Watcher. Everything it shares is under its mutex; a call that can fail only
// through a bug ends the process (fatal.h), while running out of descriptors
// or memory only means no watch.
#include "linux/internal/death_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

#include "linux/internal/descriptors.h"
#include "linux/internal/fatal.h"
#include "linux/internal/shared_region.h"
#include "linux/internal/thread_safety.h"
#include "trace.h"

namespace linux_layer {

namespace {

class Watcher {
  public:
    // The process's watcher, started if need be; null when none can run here
    // (no thread or descriptor to spare): callers then rely on re-checking.
    static Watcher* Instance() EXCLUDES(StartMutex()) {
        MutexLock guard(StartMutex());
        if (s_instance == nullptr) s_instance = Start();
        return s_instance;
    }

    std::uint64_t Add(SharedRegion& region, int holder) {
        // The number may change hands while its process is looked up: only a
        // descriptor opened for the process still recorded afterwards counts.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const pid_t pid = region.HolderProcess(holder);
            if (pid <= 0) return 0;
            const int fd =
                KeepAboveStandardDescriptors(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
            // The process may have ended already, or no descriptor be left:
            // the sleeper's own checks then find its end. Only a call that is
            // wrong fails with EINVAL.
            if (fd == -1) {
                if (errno == EINVAL) FailFatally("pidfd_open", errno);
                return 0;
            }
            if (region.HolderProcess(holder) != pid) {
                close(fd);
                continue;
            }
            MutexLock guard(mutex_);
            const std::uint64_t id = ++lastId_;
            watches_.emplace(id, Watch{fd, &region, holder, false});
            Nudge();
            return id;
        }
        return 0;
    }

    void Remove(std::uint64_t id) {
        MutexLock guard(mutex_);
        auto found = watches_.find(id);
        if (found == watches_.end()) return;
        retired_.push_back(found->second.fd);
        watches_.erase(found);
        Nudge();
    }

  private:
    struct Watch {
        int fd;
        SharedRegion* region;
        int holder;
        bool ended;
    };

    static Mutex& StartMutex() {
        static Mutex& s_mutex = *new Mutex();
        return s_mutex;
    }

    static Watcher* Start() {
        const int wakeup = KeepAboveStandardDescriptors(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wakeup == -1) {
            // Out of descriptors or memory: no watcher then. EINVAL is a wrong call.
            if (errno == EINVAL) FailFatally("eventfd", errno);
            return nullptr;
        }
        auto* watcher = new Watcher(wakeup);
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int error = pthread_create(
            &thread, &attributes, [](void* self) -> void* { static_cast<Watcher*>(self)->Run(); },
            watcher);
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (error != 0) {
            close(wakeup);
            delete watcher;
            return nullptr;
        }
        return watcher;
    }

    explicit Watcher(int wakeup) : wakeup_(wakeup) {}

    // A full counter (EAGAIN) already wakes the thread; any other failure
    // means the descriptor is not the eventfd.
    void Nudge() {
        const std::uint64_t one = 1;
        if (write(wakeup_, &one, sizeof one) == -1 && errno != EAGAIN) {
            FailFatally("write to the watch's eventfd", errno);
        }
    }

    // Closes a descriptor the watcher owns; EBADF would mean it was not.
    static void CloseOwned(int fd) {
        if (close(fd) == -1 && errno == EBADF) FailFatally("close", errno);
    }

    [[noreturn]] void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                MutexLock guard(mutex_);
                for (const int fd : retired_) CloseOwned(fd);
                retired_.clear();
                fds.assign(1, pollfd{wakeup_, POLLIN, 0});
                for (const auto& [id, watch] : watches_) {
                    if (!watch.ended) fds.push_back({watch.fd, POLLIN, 0});
                }
            }
            // A signal, no memory, or more descriptors than the limit now
            // allows are passing conditions; anything else is a wrong call.
            if (poll(fds.data(), fds.size(), -1) == -1) {
                if (errno != EINTR && errno != ENOMEM && errno != EINVAL) {
                    FailFatally("poll", errno);
                }
                continue;
            }
            // Nothing to drain (EAGAIN) when only a watched process ended.
            std::uint64_t drained = 0;
            if (read(wakeup_, &drained, sizeof drained) == -1 && errno != EAGAIN) {
                FailFatally("read from the watch's eventfd", errno);
            }
            MutexLock guard(mutex_);
            for (const pollfd& ready : fds) {
                if (ready.fd == wakeup_ || (ready.revents & POLLIN) == 0) continue;
                // Its process has ended: take back what it held, which wakes
                // the sleepers, once.
                for (auto& [id, watch] : watches_) {
                    if (watch.fd != ready.fd || watch.ended) continue;
                    watch.ended = true;
                    trace::WatchedProcessEnded();
                    watch.region->RecoverIfGone(watch.holder);
                }
            }
        }
    }

    // A child of fork has no watcher thread: it starts its own when it needs
    // one, and the parent's descriptors go. The analysis cannot follow a lock
    // taken in one handler and let go in another.
    static void PrepareFork() NO_THREAD_SAFETY_ANALYSIS {
        StartMutex().lock();
        if (s_instance != nullptr) s_instance->mutex_.lock();
    }
    static void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
        if (s_instance != nullptr) s_instance->mutex_.unlock();
        StartMutex().unlock();
    }
    static void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
        if (s_instance != nullptr) {
            Watcher& old = *s_instance;
            for (const auto& [id, watch] : old.watches_) close(watch.fd);
            for (const int fd : old.retired_) close(fd);
            close(old.wakeup_);
            old.mutex_.unlock();
            s_instance = nullptr;  // its memory stays: the parent's thread owned it
        }
        StartMutex().unlock();
    }

    static Watcher* s_instance GUARDED_BY(StartMutex());
    static const int s_forkHandlers;

    Mutex mutex_;
    std::map<std::uint64_t, Watch> watches_ GUARDED_BY(mutex_);
    // Descriptors of removed watches, which the thread closes between polls.
    std::vector<int> retired_ GUARDED_BY(mutex_);
    std::uint64_t lastId_ GUARDED_BY(mutex_) = 0;
    const int wakeup_;
};

Watcher* Watcher::s_instance = nullptr;
const int Watcher::s_forkHandlers =
    pthread_atfork(Watcher::PrepareFork, Watcher::AfterForkInParent, Watcher::AfterForkInChild);

}  // namespace

ScopedDeathWatch::ScopedDeathWatch(SharedRegion& region, int holder) {
    if (Watcher* watcher = Watcher::Instance()) id_ = watcher->Add(region, holder);
}

ScopedDeathWatch::~ScopedDeathWatch() {
    if (id_ != 0) Watcher::Instance()->Remove(id_);
}

}  // namespace linux_layer
