// Calls from a signal handler, as a program ported from Windows sets its
// "stop" event from its Ctrl+C handler: the handler's call may interrupt
// another call of the same thread, or be the thread's first call of all.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "in_child.h"
#include "platform.h"
#include "sleeper.h"
#include "unique_name.h"

namespace {

using testing_support::InChild;

// What the handler sets, and a handle closed before, which it must be refused.
std::atomic<HANDLE> g_toSet{nullptr};
std::atomic<HANDLE> g_closed{nullptr};
std::atomic<int> g_wrong{0};

void SetFromHandler(int) {
    const int saved = errno;
    if (HANDLE closed = g_closed.load(); closed != nullptr) {
        if (SetEvent(closed) || GetLastError() != ERROR_INVALID_HANDLE) ++g_wrong;
    }
    if (!SetEvent(g_toSet.load())) ++g_wrong;
    errno = saved;
}

// Installs SetFromHandler for SIGUSR1 for the scope.
class HandlerThatSets {
  public:
    explicit HandlerThatSets(HANDLE event, HANDLE closed = nullptr) {
        g_toSet = event;
        g_closed = closed;
        g_wrong = 0;
        struct sigaction action {};
        action.sa_handler = SetFromHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~HandlerThatSets() { sigaction(SIGUSR1, &previous_, nullptr); }
    HandlerThatSets(const HandlerThatSets&) = delete;
    HandlerThatSets& operator=(const HandlerThatSets&) = delete;

  private:
    struct sigaction previous_ {};
};

// A thread waits on a named event; a handler on that thread sets another
// event; then the waited handle is closed and the event set through a second
// handle to it. The wait goes on with its own object (it used to be deleted
// at the close, under the interrupted wait, which AddressSanitizer reports).
TEST(CallsFromSignalHandlers, TheInterruptedCallKeepsItsObject) {
    const std::wstring name = testing_support::UniqueName(L"Interrupted");
    HANDLE waited = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    HANDLE sameEvent = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    HANDLE fromHandler = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HandlerThatSets handler(fromHandler);
    testing_support::Sleeper waiter(waited, 30000);
    pthread_kill(waiter.Native(), SIGUSR1);
    EXPECT_EQ(WaitForSingleObject(fromHandler, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(waited));
    EXPECT_TRUE(SetEvent(sameEvent));
    EXPECT_EQ(waiter.Finish(), WAIT_OBJECT_0);
    EXPECT_EQ(g_wrong.load(), 0);
    CloseHandle(sameEvent);
    CloseHandle(fromHandler);
}

// Threads that have never called the layer on a handle, only opened and
// closed them (which holds the table's lock), are each interrupted once by a
// handler whose calls are the thread's first: a refused one and a set. It
// used to take the table's lock and allocate there, and hung when the
// interrupted thread held either. In a child, so that a hang is reported.
TEST(CallsFromSignalHandlers, AThreadsFirstCallMayBeAHandlers) {
    const std::string report = InChild([] {
        HANDLE fromHandler = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        CloseHandle(closed);
        const HandlerThatSets handler(fromHandler, closed);
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> stop{false};
            std::thread busy([&] {
                while (!stop.load()) CloseHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
            });
            // Let it get going, so that the signal lands anywhere in its loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_kill(busy.native_handle(), SIGUSR1);
            const DWORD set = WaitForSingleObject(fromHandler, 10000);
            stop = true;
            if (set != WAIT_OBJECT_0) return "round " + std::to_string(round) + ": no set";
            busy.join();
        }
        return g_wrong.load() == 0 ? std::string() : std::string("a handler's call failed");
    });
    EXPECT_EQ(report, "");
}

// Handlers of several signals nest on a thread that opens and closes handles
// (which holds the table's lock) while another thread sends it bursts of
// signals; each handler sets and resets an event over and over, so that the
// handlers' calls nest inside one another well past a record's places. A
// call that deep used to mark the thread's record, and the outermost
// handler's call, ending inside the interrupted close, then waited for ever
// for the table's lock the thread itself held. In a child, so that a hang is
// reported.
const int kNestingSignals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGPIPE, SIGURG, SIGWINCH};
std::atomic<HANDLE> g_setAndReset{nullptr};

void SetAndResetFromHandler(int) {
    const int saved = errno;
    HANDLE event = g_setAndReset.load();
    for (int round = 0; round < 2000; ++round) {
        if (!SetEvent(event) || !ResetEvent(event)) ++g_wrong;
    }
    errno = saved;
}

TEST(CallsFromSignalHandlers, HandlersNestedDeeperThanARecordNeverWaitForTheTable) {
    const std::string report = InChild([] {
        g_setAndReset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_wrong = 0;
        for (const int signal : kNestingSignals) {
            struct sigaction action {};
            action.sa_handler = SetAndResetFromHandler;
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
        const pthread_t opener = pthread_self();
        std::atomic<long> cycles{0};
        std::atomic<bool> sent{false};
        const auto pause = [](int microseconds) {
            const auto from = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - from <
                   std::chrono::microseconds(microseconds)) {
            }
        };
        std::thread sender([&] {
            for (int burst = 0; burst < 1000; ++burst) {
                // Each signal a few microseconds after the one before, so
                // that its handler interrupts the one before inside a call.
                for (const int signal : kNestingSignals) {
                    pthread_kill(opener, signal);
                    pause(5);
                }
                // The next burst comes after the opener has gone on, at
                // another point of its loop each time.
                const long before = cycles.load();
                while (cycles.load() < before + 1) std::this_thread::yield();
                pause(burst % 64);
            }
            sent = true;
        });
        while (!sent.load()) {
            HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            CloseHandle(event);
            // Refused under the table's lock: most of the loop holds it.
            for (int again = 0; again < 8; ++again) CloseHandle(event);
            ++cycles;
        }
        sender.join();
        return g_wrong.load() == 0 ? std::string() : std::string("a handler's call failed");
    });
    EXPECT_EQ(report, "");
}

}  // namespace
