// Threads of a probe that run its commands, so that a driver can leave one
// thread of a process asleep in a wait while others go on, and keep what a
// thread owns (a mutex) on that thread from one command to the next. Both
// builds' probes take these commands:
//
//   on THREAD MILLISECONDS COMMAND...  runs COMMAND on worker THREAD (started at
//                                      its first use) -> COMMAND's answer once it
//                                      is done within MILLISECONDS, else "blocked"
//   result THREAD MILLISECONDS         the answer of THREAD's last command, once
//                                      done within MILLISECONDS, else "blocked";
//                                      "idle" when it has none to give
//   end THREAD                         THREAD's thread returns -> "ok" once it has
//
// A worker still running a command answers "busy" to "on" and "end". A wait
// answered "failed" is followed by the worker's error code. Workers are never
// destroyed: a process may end while one sleeps in a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace probe_workers {

class Workers {
  public:
    using Run = std::function<std::string(const std::string&)>;
    using LastError = std::function<unsigned long()>;

    // `run` answers one command on the calling thread; `lastError` gives the
    // calling thread's error code.
    Workers(Run run, LastError lastError)
        : run_(std::move(run)), lastError_(std::move(lastError)) {}

    // The answer when `word` (its arguments in `in`) is one of the commands above.
    std::optional<std::string> Command(const std::string& word, std::istream& in) {
        std::size_t thread = 0;
        long milliseconds = 0;
        if (word == "on") {
            in >> thread >> milliseconds >> std::ws;
            std::string command;
            std::getline(in, command);
            return On(thread, std::chrono::milliseconds(milliseconds), command);
        }
        if (word == "result") {
            in >> thread >> milliseconds;
            return Result(thread, std::chrono::milliseconds(milliseconds));
        }
        if (word == "end") {
            in >> thread;
            return End(thread);
        }
        return std::nullopt;
    }

  private:
    enum class State { kIdle, kToRun, kRunning, kAnswered };

    struct Worker {
        std::mutex lock;
        std::condition_variable changed;
        State state = State::kIdle;
        bool ending = false;
        std::string text;  // the command to run, then its answer
        std::thread thread;
    };

    void Serve(Worker& worker) {
        std::unique_lock<std::mutex> lock(worker.lock);
        for (;;) {
            worker.changed.wait(lock, [&] { return worker.state == State::kToRun; });
            if (worker.ending) return;
            const std::string command = worker.text;
            worker.state = State::kRunning;
            lock.unlock();
            std::string answer = run_(command);
            if (answer == "failed") answer += " " + std::to_string(lastError_());
            lock.lock();
            worker.text = std::move(answer);
            worker.state = State::kAnswered;
            worker.changed.notify_all();
        }
    }

    // The answer once given within `bound`, which it then no longer holds.
    static std::string Answer(Worker& worker, std::unique_lock<std::mutex>& lock,
                              std::chrono::milliseconds bound) {
        if (!worker.changed.wait_for(lock, bound,
                                     [&] { return worker.state == State::kAnswered; })) {
            return "blocked";
        }
        worker.state = State::kIdle;
        return std::move(worker.text);
    }

    std::string On(std::size_t thread, std::chrono::milliseconds bound,
                   const std::string& command) {
        Worker*& worker = workers_[thread];
        if (worker == nullptr) {
            worker = new Worker;
            worker->thread = std::thread([this, started = worker] { Serve(*started); });
        }
        std::unique_lock<std::mutex> lock(worker->lock);
        if (worker->state == State::kToRun || worker->state == State::kRunning) return "busy";
        worker->text = command;
        worker->state = State::kToRun;
        worker->changed.notify_all();
        return Answer(*worker, lock, bound);
    }

    std::string Result(std::size_t thread, std::chrono::milliseconds bound) {
        const auto found = workers_.find(thread);
        if (found == workers_.end()) return "idle";
        std::unique_lock<std::mutex> lock(found->second->lock);
        if (found->second->state == State::kIdle) return "idle";
        return Answer(*found->second, lock, bound);
    }

    std::string End(std::size_t thread) {
        const auto found = workers_.find(thread);
        if (found == workers_.end()) return "ok";
        Worker* worker = found->second;
        {
            std::lock_guard<std::mutex> lock(worker->lock);
            if (worker->state == State::kToRun || worker->state == State::kRunning) return "busy";
            worker->ending = true;
            worker->state = State::kToRun;
            worker->changed.notify_all();
        }
        worker->thread.join();
        workers_.erase(found);
        delete worker;
        return "ok";
    }

    const Run run_;
    const LastError lastError_;
    // Read and changed by the probe's main thread only.
    std::map<std::size_t, Worker*> workers_;
};

}  // namespace probe_workers
