/*
 * Starts a program with posix_spawn, its standard streams joined to pipes, a terminal or a
 * deliberately failing target, and gathers what it writes until it ends. The public constructors
 * all delegate to one private constructor, which leaves the test's ends in input_, output_ and
 * errors_, where -1 means no descriptor. Pump is the one place that reads; WaitForOutput, NextLine
 * and Finish call it in short slices and look at the shared outcome_ that it fills. Finish reaps
 * the process and sets finished_, after which Signal does nothing. A child that reads to the end
 * of its input needs CloseInput before Finish.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Both ends close on exec, and the copy that dup2 makes in the child does not. The child so keeps
// only its standard streams; were it to inherit the write end of its own input pipe, it would
// never see the end of input.
void MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) == -1) throw std::runtime_error("pipe2 failed");
}

// A child that goes away closes the pipe a test writes to; that is an outcome
// to report, not a reason for the test process to die of SIGPIPE. Children get
// the default action back at their start.
void IgnoreBrokenPipes() {
    // The initializer runs once per process, and its result is kept, so a failure makes each later
    // start throw too.
    static const bool s_ignored = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        return sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }();
    if (!s_ignored) throw std::runtime_error("cannot ignore SIGPIPE");
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    : ChildProcess(program, arguments, nullptr, std::nullopt) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const PseudoTerminal& terminal)
    : ChildProcess(program, arguments, &terminal, std::nullopt) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           LostOutput lost)
    : ChildProcess(program, arguments, nullptr, lost) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const PseudoTerminal* terminal, std::optional<LostOutput> lost) {
    IgnoreBrokenPipes();
    // Ends still at -1 were never made; the closing loop below skips them, and the fields take -1
    // over as "none". The error pipe exists in every mode.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    MakePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The signals a test sends or types act as they do on a program started
    // from an interactive shell, whatever this process inherited.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A blocked signal stays blocked across exec, so default actions alone would not be enough:
    // the mask has to be emptied as well.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (terminal != nullptr) {
        // A new session's leader takes the first terminal it opens as its
        // controlling terminal, so typed Ctrl+C reaches it as SIGINT.
        flags |= POSIX_SPAWN_SETSID;
        // File actions run in the order they are added, after the new session is made. The
        // terminal must therefore be opened as descriptor 0 before that descriptor is copied to 1.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminal->Path().c_str(), O_RDWR,
                                         0);
        posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
        output_ = terminal->DuplicateTestSide();
    } else {
        // A group of its own, whose parent (this test) is in another group of
        // the session: were the child in the test's group and that group
        // orphaned (ctest started in the background by a shell that has
        // ended), the kernel would send SIGHUP and SIGCONT to the group's
        // stopped members whenever one of them exits, ending a child that a
        // test stopped on purpose.
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 stands for a new group whose number is the child's own process id.
        posix_spawnattr_setpgroup(&attributes, 0);
        if (lost == LostOutput::kInputAndOutputClosed) {
            posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        } else {
            MakePipe(in);
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        }
        // An empty `lost` compares unequal to every value, so an ordinary run gets both pipes from
        // these tests.
        if (!lost || lost == LostOutput::kReaderGone) {
            MakePipe(out);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else if (lost == LostOutput::kDeviceFull) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        }
        // The reader goes before the program starts, so that its first write fails.
        if (lost == LostOutput::kReaderGone) {
            // With out[0] at -1, output_ ends up -1 too, and Pump then reads the errors alone.
            close(out[0]);
            out[0] = -1;
        }
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_setflags(&attributes, flags);
    // A program started with SIGPIPE ignored, as from a shell that ignores it.
    std::vector<std::string> words = {program};
    if (lost == LostOutput::kReaderGone) {
        // The attributes above reset SIGPIPE to its default, so the shell ignores it anew, and an
        // ignored signal stays ignored across exec. The word after the script becomes $0, the
        // program; the arguments follow as "$@".
        words = {"/bin/sh", "-c", "trap '' PIPE && exec \"$0\" \"$@\"", program};
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into `words`, which must not change until posix_spawn has returned.
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    start_ = std::chrono::steady_clock::now();
    // The result is the error number itself, not -1 with errno. The path is not searched for, so
    // `program` has to be a path.
    const int error = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here. While this process held a write end, reads would never
    // report the end, and Finish would keep looping even after the child had gone.
    for (const int fd : {in[0], out[1], err[1]}) {
        if (fd != -1) close(fd);
    }
    input_ = in[1];
    if (terminal == nullptr) output_ = out[0];
    errors_ = err[0];
    if (error != 0) throw std::runtime_error("cannot start " + program);
}

// A child not yet finished is killed and reaped, so neither a running process nor a zombie
// outlives the object.
ChildProcess::~ChildProcess() {
    if (!finished_) {
        Signal(SIGKILL);
        Finish();
    }
    for (const int fd : {input_, output_, errors_}) {
        if (fd != -1) close(fd);
    }
}

// Writes block while the pipe is full, and no output is collected meanwhile. Without an input
// pipe, or after CloseInput, the text is dropped and inputLost stays as it was.
void ChildProcess::WriteInput(const std::string& text) {
    if (input_ == -1) return;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(input_, text.data() + written, text.size() - written);
        if (put >= 0) {
            written += static_cast<std::size_t>(put);
        } else if (errno == EPIPE) {
            outcome_.inputLost = true;
            return;
        } else if (errno != EINTR) {
            throw std::runtime_error("cannot write to the child");
        }
    }
}

void ChildProcess::CloseInput() {
    if (input_ != -1) close(input_);
    input_ = -1;
}

void ChildProcess::Signal(int signal) {
    // Once reaped, the process id may be given to another process, which must not get the signal.
    if (!finished_) kill(pid_, signal);
}

double ChildProcess::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool ChildProcess::Pump(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const int fd : {output_, errors_}) {
        if (fd != -1) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) return false;
    // A timeout and an interrupted poll both return true: nothing has ended, and the caller checks
    // its own deadline.
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return true;
    for (const pollfd& ready : fds) {
        // Any event counts, not just POLLIN: a pipe whose writers have gone may report POLLHUP
        // alone, and only the read that follows finds the end.
        if (ready.revents == 0) continue;
        const bool isOutput = ready.fd == output_;
        char buffer[4096];
        const ssize_t got = read(ready.fd, buffer, sizeof buffer);
        // An error ends the stream just as 0 does; a terminal's test side reports EIO rather than
        // 0 once the other side is closed.
        if (got <= 0) {
            close(ready.fd);
            (isOutput ? output_ : errors_) = -1;
            continue;
        }
        std::string& target = isOutput ? outcome_.out : outcome_.err;
        for (ssize_t k = 0; k < got; ++k) {
            target += buffer[k];
            // The time is that of the read, so lines arriving in one chunk get nearly equal times.
            // One entry per "\n" also makes the size of lineTimes the number of complete lines,
            // which NextLine relies on.
            if (isOutput && buffer[k] == '\n') outcome_.lineTimes.push_back(Elapsed());
        }
    }
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all output since the start, so text that arrived before the call is found
    // at once.
    while (outcome_.out.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Pump(std::min(left, std::chrono::milliseconds(50)))) {
            return outcome_.out.find(text) != std::string::npos;
        }
    }
    return true;
}

std::string ChildProcess::NextLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (outcome_.lineTimes.size() <= linesTaken_ &&
           std::chrono::steady_clock::now() < deadline) {
        if (!Pump(std::chrono::milliseconds(20))) break;
    }
    const std::vector<std::string> lines = Lines(outcome_.out);
    // An unfinished last line is held back: for "a\nb", Lines gives two entries but lineTimes has
    // one, so the second call returns "" and "b" stays until its "\n" arrives.
    if (outcome_.lineTimes.size() <= linesTaken_) return "";
    return lines[linesTaken_++];
}

ChildOutcome ChildProcess::Finish(std::chrono::milliseconds timeout) {
    if (finished_) return outcome_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop ends when both streams have ended, not when the process does, so output still in
    // the pipes is collected first. The child is not reaped yet, so its process id cannot have
    // passed to another process when it is killed.
    while (Pump(std::chrono::milliseconds(50))) {
        if (std::chrono::steady_clock::now() > deadline) kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    finished_ = true;
    outcome_.seconds = Elapsed();
    // Just one of the two fields changes: exit(3) gives exitStatus 3 and signal 0, while SIGKILL
    // leaves exitStatus at -1 and sets signal to 9.
    if (WIFEXITED(status)) outcome_.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
    return outcome_;
}

ChildOutcome RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
    ChildProcess child(program, arguments);
    child.CloseInput();
    return child.Finish(timeout);
}

ChildOutcome RunWithLostOutput(const std::string& program, LostOutput lost,
                               std::chrono::milliseconds timeout) {
    ChildProcess child(program, {}, lost);
    child.CloseInput();
    return child.Finish(timeout);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Text without a final "\n" still yields its last line, while a final "\n" adds no empty
        // one: "a\n\nb" gives "a", "" and "b", and "a\n" gives only "a".
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace testing_support
