#include "linux/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "linux/internal/wide_text.h"

namespace {

// The bytes of one key arrive together; a longer gap ends the key.
constexpr int kKeyGapMilliseconds = 50;

// The signals whose default action ends the program while it waits.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The settings to put back, read by the signal handlers. Written only while
// the handlers are not installed.
termios g_savedSettings{};

// Set by Ctrl+Z during the wait, which then stops the program and, once it is
// continued, puts single-key mode back.
volatile sig_atomic_t g_wasStopped = 0;

void RestoreAndRaise(int signal) {
    const int savedErrno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs; once let in, its default action ends
    // the program.
    raise(signal);
    errno = savedErrno;
}

// Ctrl+Z: the terminal goes back to the shell in the settings it had; the wait
// then stops the program, outside the handler (see SingleKeyMode::Stop).
void RestoreBeforeStop(int) {
    const int savedErrno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
    g_wasStopped = 1;
    errno = savedErrno;
}

// Puts back the terminal's settings however the wait ends: by the key, by
// the end of input, or by a signal whose default action ends the program.
// A signal the program ignores or handles itself is left alone.
//
// The ending signals are blocked while the terminal is in single-key mode and
// let in only within WaitForInput, atomically with the wait, so that one
// always interrupts the wait instead of arriving just before it.
class SingleKeyMode {
  public:
    explicit SingleKeyMode(const termios& saved) {
        sigemptyset(&handled_);
        for (const int signal : kEndingSignals) sigaddset(&handled_, signal);
        sigaddset(&handled_, SIGTSTP);
        pthread_sigmask(SIG_BLOCK, &handled_, &waitMask_);
        g_savedSettings = saved;
        g_wasStopped = 0;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            installed_[i] = Install(kEndingSignals[i], RestoreAndRaise, previous_[i]);
        }
        stopInstalled_ = Install(SIGTSTP, RestoreBeforeStop, previousStop_);
        single_ = saved;
        single_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        single_.c_lflag |= ISIG;
        single_.c_cc[VMIN] = 1;
        single_.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &single_);
    }

    // A signal that ends the program pending now is let in by the destructor,
    // once the settings are back.
    ~SingleKeyMode() {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
        if (stopInstalled_) sigaction(SIGTSTP, &previousStop_, nullptr);
        pthread_sigmask(SIG_SETMASK, &waitMask_, nullptr);
    }

    SingleKeyMode(const SingleKeyMode&) = delete;
    SingleKeyMode& operator=(const SingleKeyMode&) = delete;

    // Waits until standard input has a byte, its end, or an error; false on a
    // failure of the wait itself.
    bool WaitForInput() {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        for (;;) {
            const int ready = ppoll(&input, 1, nullptr, &waitMask_);
            if (ready == 1) return true;
            if (ready == -1 && errno != EINTR) return false;
            if (g_wasStopped != 0) StopAndResume();
        }
    }

  private:
    // Installs `handler` for `signal` unless the program ignores or handles it
    // itself; `previous` receives what to put back. True when installed.
    bool Install(int signal, void (*handler)(int), struct sigaction& previous) const {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_mask = handled_;
        sigaction(signal, nullptr, &previous);
        return (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL &&
               sigaction(signal, &action, nullptr) == 0;
    }

    // Stops the program as Ctrl+Z does by default, here rather than in the
    // handler, where the signal mask would keep it from taking effect; once
    // the program is continued, single-key mode and the handler come back.
    void StopAndResume() {
        g_wasStopped = 0;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGTSTP, &fallback, nullptr);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        raise(SIGTSTP);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        struct sigaction unused {};
        Install(SIGTSTP, RestoreBeforeStop, unused);
        tcsetattr(STDIN_FILENO, TCSANOW, &single_);
    }

    // The signals handled during the wait, blocked outside it.
    sigset_t handled_{};
    termios single_{};
    struct sigaction previousStop_ {};
    bool stopInstalled_ = false;
    // The thread's own signal mask, in force during the wait and afterwards.
    sigset_t waitMask_{};
    std::array<struct sigaction, kEndingSignals.size()> previous_{};
    std::array<bool, kEndingSignals.size()> installed_{};
};

// One byte, waiting as long as it takes; -1 at the end of input or on an error.
int ReadByte() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got == -1 && errno == EINTR) continue;
        return -1;
    }
}

// The next byte of the key being read, or -1 when none comes within the gap.
int NextByteOfKey() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, kKeyGapMilliseconds);
    } while (ready == -1 && errno == EINTR);
    return ready == 1 && (input.revents & POLLIN) != 0 ? ReadByte() : -1;
}

void ConsumeRestOfCharacter(int lead) {
    for (int left = linux_layer::Utf8ContinuationBytes(static_cast<unsigned char>(lead)); left > 0;
         --left) {
        if (NextByteOfKey() == -1) return;
    }
}

// After ESC: a control sequence (ESC [ parameters final, with the Linux
// console's ESC [ [ letter), an SS3 sequence (ESC O letter), or a key typed
// with Alt; or nothing, for the Escape key itself.
void ConsumeRestOfEscape() {
    int byte = NextByteOfKey();
    if (byte == '[') {
        byte = NextByteOfKey();
        if (byte == '[') {
            NextByteOfKey();
            return;
        }
        while (byte >= 0x20 && byte <= 0x3F) byte = NextByteOfKey();
    } else if (byte == 'O') {
        NextByteOfKey();
    } else if (byte != -1) {
        ConsumeRestOfCharacter(byte);
    }
}

}  // namespace

int _getch() {
    termios saved{};
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) == -1) return ReadByte();
    SingleKeyMode mode(saved);
    const int first = mode.WaitForInput() ? ReadByte() : -1;
    if (first == 0x1B) {
        ConsumeRestOfEscape();
    } else if (first != -1) {
        ConsumeRestOfCharacter(first);
    }
    return first;
}
