// A thread that waits for the handle table's lock has said so first (its
// flag), so that a handler's call ending on it while it holds the lock leaves
// its look for deletions for later instead of waiting for that lock. A
// handler's own CreateEventW and CloseHandle there (not promised to a
// handler, but they must not break the promised calls) used to clear the
// flag: the interrupted code then held the lock unflagged, and a later
// handler's SetEvent whose end looked for deletions waited for ever on the
// lock its own thread held.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "in_child.h"
#include "linux/internal/handle_table.h"
#include "platform.h"
#include "thread_state.h"

namespace {

namespace table = linux_layer::handle_table;

std::atomic<bool> g_entered{false};
std::atomic<bool> g_createdAndClosed{false};
std::atomic<HANDLE> g_event{nullptr};

void CreateAndClose(int) {
    const int saved = errno;
    g_entered = true;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_createdAndClosed = event != nullptr && CloseHandle(event);
    errno = saved;
}

void SetWithAMark(int) {
    const int saved = errno;
    // Stands for a close's mark that landed as the thread's last call ended:
    // this call's end looks for deletions unless the thread holds the lock.
    table::t_inUse.load()->marks.fetch_or(table::kMarked);
    SetEvent(g_event.load());
    errno = saved;
}

void Install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The fork handlers' hold of the lock is the thread's wait for it here: the
// test thread holds the lock meanwhile, so the handler comes between the
// waiter's flag and its lock. In a child, so that a hang is reported.
TEST(CallsFromSignalHandlers, AHandlersOwnOpenAndCloseLeaveTheWaiterForTheTableFlagged) {
#if defined(__SANITIZE_THREAD__)
    // Seen under gdb: ThreadSanitizer holds the signal back until its
    // interception of the lock returns, so the handler never runs inside the
    // wait, and the case cannot be staged.
    GTEST_SKIP() << "ThreadSanitizer delivers no signal inside a wait for a pthread mutex";
#endif
    const std::string report = testing_support::InChild([] {
        Install(SIGUSR1, CreateAndClose);
        Install(SIGUSR2, SetWithAMark);
        g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        table::HoldForFork();
        std::atomic<pid_t> waiterId{0};
        std::thread waiter([&] {
            SetEvent(g_event.load());  // the thread's record
            waiterId = static_cast<pid_t>(syscall(SYS_gettid));
            table::HoldForFork();
            pthread_kill(pthread_self(), SIGUSR2);
            table::ReleaseAfterFork(false);
        });
        while (waiterId.load() == 0) std::this_thread::yield();
        const bool asleep = testing_support::WaitUntilAsleep(getpid(), waiterId.load()) != -1;
        if (asleep) pthread_kill(waiter.native_handle(), SIGUSR1);
        while (asleep && !g_entered.load()) std::this_thread::yield();
        table::ReleaseAfterFork(false);
        waiter.join();
        if (!asleep) return std::string("the waiter never waited for the lock");
        return std::string(g_createdAndClosed ? "" : "the handler's create and close failed");
    });
    EXPECT_EQ(report, "");
}

}  // namespace
