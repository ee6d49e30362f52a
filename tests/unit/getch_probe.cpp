// Calls _getch as often as its first argument says, printing each result on a
// line, and then whether the signals _getch deals with are handled as before.
//   ignore-term      ignore SIGTERM first
//   usr1-interrupts  give SIGUSR1 a handler that interrupts system calls
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform.h"

namespace {

constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

std::array<void (*)(int), kSignals.size()> Dispositions() {
    std::array<void (*)(int), kSignals.size()> handlers{};
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        sigaction(kSignals[i], nullptr, &current);
        handlers[i] = current.sa_handler;
    }
    return handlers;
}

void Ignore(int) {}

}  // namespace

int main(int argc, char** argv) {
    // A SIGQUIT test must leave no core file behind.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        if (option == "ignore-term") {
            action.sa_handler = SIG_IGN;
            sigaction(SIGTERM, &action, nullptr);
        } else if (option == "usr1-interrupts") {
            action.sa_handler = Ignore;
            sigaction(SIGUSR1, &action, nullptr);
        }
    }
    const auto before = Dispositions();
    for (int i = 0; i < count; ++i) {
        const int key = _getch();
        std::printf("%d\n", key);
        std::fflush(stdout);
    }
    std::printf(Dispositions() == before ? "signals as before\n" : "signals changed\n");
    return 0;
}
