#include "posix/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace {

// The bytes of one key arrive together; a longer gap ends the key.
constexpr int kKeyGapMilliseconds = 50;

// The signals whose default action ends the program while it waits.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The settings to put back, read by the signal handler. Written only while
// the handlers are not installed.
termios g_savedSettings{};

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
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : kEndingSignals) sigaddset(&ending, signal);
        pthread_sigmask(SIG_BLOCK, &ending, &waitMask_);
        g_savedSettings = saved;
        struct sigaction restoring {};
        restoring.sa_handler = RestoreAndRaise;
        restoring.sa_mask = ending;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            sigaction(kEndingSignals[i], nullptr, &previous_[i]);
            installed_[i] = (previous_[i].sa_flags & SA_SIGINFO) == 0 &&
                            previous_[i].sa_handler == SIG_DFL &&
                            sigaction(kEndingSignals[i], &restoring, nullptr) == 0;
        }
        termios single = saved;
        single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        single.c_lflag |= ISIG;
        single.c_cc[VMIN] = 1;
        single.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &single);
    }

    // A signal that ends the program pending now is let in by the destructor,
    // once the settings are back.
    ~SingleKeyMode() {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &waitMask_, nullptr);
    }

    SingleKeyMode(const SingleKeyMode&) = delete;
    SingleKeyMode& operator=(const SingleKeyMode&) = delete;

    // Waits until standard input has a byte, its end, or an error; false on a
    // failure of the wait itself.
    bool WaitForInput() const {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        for (;;) {
            const int ready = ppoll(&input, 1, nullptr, &waitMask_);
            if (ready == 1) return true;
            if (ready == -1 && errno != EINTR) return false;
        }
    }

  private:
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

// How many continuation bytes follow a UTF-8 lead byte.
int ContinuationBytes(int lead) {
    if ((lead & 0xE0) == 0xC0) return 1;
    if ((lead & 0xF0) == 0xE0) return 2;
    if ((lead & 0xF8) == 0xF0) return 3;
    return 0;
}

void ConsumeRestOfCharacter(int lead) {
    for (int left = ContinuationBytes(lead); left > 0; --left) {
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
