/*
 * Opens a pseudo-terminal and works it from the test's side: keys are written to that descriptor,
 * and settings are read and changed through it. The other side is known by its path, which is
 * opened here only to collect input that nobody read. A failed system call becomes an exception,
 * while a timeout is reported in the return value.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
    // O_NOCTTY keeps the terminal from becoming the test process's own controlling terminal, and
    // O_CLOEXEC keeps this descriptor out of programs it execs.
    testSide_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Require(testSide_ != -1, "posix_openpt");
    // The other side can be opened only after both calls have succeeded.
    Require(grantpt(testSide_) == 0 && unlockpt(testSide_) == 0, "unlocking the terminal");
    char name[128];
    Require(ptsname_r(testSide_, name, sizeof name) == 0, "ptsname_r");
    path_ = name;
    // The test side acts on the program side's settings.
    termios settings = Settings();
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    Require(tcsetattr(testSide_, TCSANOW, &settings) == 0, "tcsetattr");
}

PseudoTerminal::~PseudoTerminal() { close(testSide_); }

int PseudoTerminal::DuplicateTestSide() const {
    const int fd = fcntl(testSide_, F_DUPFD_CLOEXEC, 0);
    Require(fd != -1, "duplicating the terminal");
    return fd;
}

void PseudoTerminal::Type(const std::string& keys) {
    // A short write counts as a failure too, so a return means that all the keys were taken.
    Require(write(testSide_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()),
            "typing");
}

termios PseudoTerminal::Settings() const {
    termios settings{};
    Require(tcgetattr(testSide_, &settings) == 0, "tcgetattr");
    return settings;
}

bool PseudoTerminal::WaitForSingleKeyMode(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The settings are read before the clock, so a terminal already out of line editing gives true
    // even with a timeout of zero.
    while ((Settings().c_lflag & ICANON) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string PseudoTerminal::UnreadInput(std::chrono::milliseconds timeout) {
    // The terminal keeps its input while its test side is open; the line end
    // makes whatever is left one complete line to read.
    const int programSide = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    Require(programSide != -1, "reopening the terminal");
    Type("\n");
    std::string unread;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (unread.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{programSide, POLLIN, 0};
        // Time that has run out must end the loop here, because poll takes a negative timeout as
        // no limit.
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[256];
        const ssize_t got = read(programSide, buffer, sizeof buffer);
        if (got > 0) {
            // With "ab" left unread, the added line end makes this "ab\n", and "ab" is returned.
            unread.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EAGAIN) {
            break;
        }
    }
    close(programSide);
    if (!unread.empty() && unread.back() == '\n') unread.pop_back();
    return unread;
}

bool SameSettings(const termios& a, const termios& b) {
    // Comparing field by field keeps padding bytes in the structure from making equal settings
    // look different.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace testing_support
