#include "posix/console.h"

#include <poll.h>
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
    // Blocked while this handler runs, so it ends the program as it returns.
    raise(signal);
    errno = savedErrno;
}

// Puts back the terminal's settings however the wait ends: by the key, by
// the end of input, or by a signal whose default action ends the program.
// A signal the program ignores or handles itself is left alone.
class SingleKeyMode {
  public:
    explicit SingleKeyMode(const termios& saved) {
        g_savedSettings = saved;
        struct sigaction restoring {};
        restoring.sa_handler = RestoreAndRaise;
        sigemptyset(&restoring.sa_mask);
        for (const int signal : kEndingSignals) sigaddset(&restoring.sa_mask, signal);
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

    ~SingleKeyMode() {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedSettings);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }

    SingleKeyMode(const SingleKeyMode&) = delete;
    SingleKeyMode& operator=(const SingleKeyMode&) = delete;

  private:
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
    const int first = ReadByte();
    if (first == 0x1B) {
        ConsumeRestOfEscape();
    } else if (first != -1) {
        ConsumeRestOfCharacter(first);
    }
    return first;
}
