#include "posix/death_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "posix/futex.h"
#include "trace.h"

namespace posix {

namespace {

// One thread per process, started on first use, sleeps in poll(2) on the
// process descriptors of every watched process and on an eventfd that tells
// it the set has changed. It alone closes descriptors, between polls, so a
// descriptor number is never reused under a poll still using it.
class Watcher {
  public:
    static Watcher& Instance() {
        static Watcher* s_watcher = new Watcher();  // lives as long as its thread
        return *s_watcher;
    }

    std::uint64_t Add(pid_t pid, const std::atomic<std::uint32_t>& word) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd == -1) return 0;
        std::lock_guard<std::mutex> guard(mutex_);
        const std::uint64_t id = ++lastId_;
        watches_.emplace(id, Watch{fd, &word, false});
        Nudge();
        return id;
    }

    void Remove(std::uint64_t id) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = watches_.find(id);
        if (found == watches_.end()) return;
        retired_.push_back(found->second.fd);
        watches_.erase(found);
        Nudge();
    }

  private:
    struct Watch {
        int fd;
        const std::atomic<std::uint32_t>* word;
        bool ended;
    };

    Watcher() : wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        std::thread([this] { Run(); }).detach();
    }

    void Nudge() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeup_, &one, sizeof one);
    }

    [[noreturn]] void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (const int fd : retired_) close(fd);
                retired_.clear();
                fds.assign(1, pollfd{wakeup_, POLLIN, 0});
                for (const auto& [id, watch] : watches_) {
                    if (!watch.ended) fds.push_back({watch.fd, POLLIN, 0});
                }
            }
            if (poll(fds.data(), fds.size(), -1) <= 0) continue;
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t got = read(wakeup_, &drained, sizeof drained);
            std::lock_guard<std::mutex> guard(mutex_);
            for (const pollfd& ready : fds) {
                if (ready.fd == wakeup_ || (ready.revents & POLLIN) == 0) continue;
                // Its process has ended: wake its sleepers, once.
                for (auto& [id, watch] : watches_) {
                    if (watch.fd != ready.fd) continue;
                    watch.ended = true;
                    trace::WatchedProcessEnded();
                    FutexWake(*watch.word, kWakeAll, FutexScope::kShared);
                }
            }
        }
    }

    std::mutex mutex_;
    std::map<std::uint64_t, Watch> watches_;
    std::vector<int> retired_;
    std::uint64_t lastId_ = 0;
    const int wakeup_;
};

}  // namespace

ScopedDeathWatch::ScopedDeathWatch(pid_t pid, const std::atomic<std::uint32_t>& word)
    : id_(pid > 0 ? Watcher::Instance().Add(pid, word) : 0) {}

ScopedDeathWatch::~ScopedDeathWatch() {
    if (id_ != 0) Watcher::Instance().Remove(id_);
}

}  // namespace posix
