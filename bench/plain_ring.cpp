// The yardstick of event_signal_demo as a whole process: the same three
// workers passing the same turn ten times round and printing the same 30
// lines, line-buffered, written plainly with one std::binary_semaphore per
// worker.
#include <array>
#include <cstdio>
#include <iostream>
#include <semaphore>
#include <thread>

namespace {

constexpr int kWorkers = 3;
constexpr int kPasses = 10;

std::array<std::binary_semaphore, kWorkers> g_turns{
    std::binary_semaphore{0}, std::binary_semaphore{0}, std::binary_semaphore{1}};

// Waits on the turn before its own, as the demo's workers wait on the event
// before theirs, prints and passes the turn on.
void Worker(int own, const char* label) {
    const int waited = (own + kWorkers - 1) % kWorkers;
    for (int pass = 0; pass < kPasses; ++pass) {
        g_turns[static_cast<std::size_t>(waited)].acquire();
        std::cout << label << '\n';
        g_turns[static_cast<std::size_t>(own)].release();
    }
}

}  // namespace

int main() {
    // Each line reaches a pipe as it is printed, as the demo's do.
    static char s_buffer[BUFSIZ];
    std::setvbuf(stdout, s_buffer, _IOLBF, sizeof s_buffer);
    std::thread c(Worker, 2, "CCC");
    std::thread b(Worker, 1, "BBB");
    std::thread a(Worker, 0, "AAA");
    a.join();
    b.join();
    c.join();
}
