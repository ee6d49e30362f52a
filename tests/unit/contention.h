// Threads of the layer that enter and leave one lock over and over at once,
// for the critical section, the mutex and the semaphore alike.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "platform.h"
#include "test_threads.h"

namespace testing_support {

// What the threads saw: the most of them inside at once, and the entries
// counted inside (where the lock admits one at a time).
struct Crowd {
    int mostInside = 0;
    long entries = 0;
};

// `threads` threads each enter, count themselves in and out, and leave,
// `rounds` times. Where the lock admits one thread at a time (`oneAtATime`),
// the entries are counted in a plain variable, written only inside: the lock
// alone must keep the updates apart, and ThreadSanitizer would see it if it
// did not.
inline Crowd Contend(int threads, int rounds, bool oneAtATime, const std::function<void()>& enter,
                     const std::function<void()>& leave) {
    struct Shared {
        int rounds;
        bool oneAtATime;
        const std::function<void()>& enter;
        const std::function<void()>& leave;
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        long plain = 0;
    } shared{rounds, oneAtATime, enter, leave};
    const auto each = [](void* raw) {
        auto& them = *static_cast<Shared*>(raw);
        for (int i = 0; i < them.rounds; ++i) {
            them.enter();
            const int now = them.inside.fetch_add(1) + 1;
            int most = them.most.load();
            while (now > most && !them.most.compare_exchange_weak(most, now)) {
            }
            if (them.oneAtATime) ++them.plain;
            them.inside.fetch_sub(1);
            them.leave();
        }
    };
    std::vector<HANDLE> started;
    for (int i = 0; i < threads; ++i) started.push_back(StartThread(each, &shared));
    for (HANDLE thread : started) FinishThread(thread);
    return {shared.most.load(), shared.plain};
}

}  // namespace testing_support
