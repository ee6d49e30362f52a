// A pseudo-terminal for a program under test: ChildProcess can start a program
// with it as its controlling terminal, standard input and standard output, and
// the test types keys and reads the terminal's settings from the other side.
#pragma once

#include <termios.h>

#include <chrono>
#include <ostream>
#include <string>

namespace testing_support {

class PseudoTerminal {
  public:
    // A new terminal in its default settings, except that output is passed on
    // as written ("\n" is not made "\r\n"), so it reads like a pipe's.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The path a program opens to use the terminal.
    const std::string& Path() const { return path_; }

    // A new descriptor of the test's side, from which the program's output is
    // read; the caller closes it.
    int DuplicateTestSide() const;

    // Sends bytes as typed keys: Ctrl+C is "\x03".
    void Type(const std::string& keys);

    termios Settings() const;

    // Waits until a program has the terminal in single-key mode (no line
    // editing), so that what is typed next reaches it as key presses.
    bool WaitForSingleKeyMode(std::chrono::milliseconds timeout) const;

    // Once no program has the terminal open any more: what was typed and never
    // read, up to the end of the line it is on.
    std::string UnreadInput(std::chrono::milliseconds timeout);

  private:
    int testSide_ = -1;
    std::string path_;
};

// Whether two sets of settings are the same in everything a program may change.
bool SameSettings(const termios& a, const termios& b);

// How a program waiting for a key at a terminal is ended: by typed keys or a
// sent signal, and the exit status or signal it then ends with.
struct Ending {
    const char* name;
    const char* typed;  // null when a signal is sent instead
    int sent;
    int exitStatus;
    int signal;
};

inline void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

}  // namespace testing_support
