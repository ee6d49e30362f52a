#include "linux/internal/handle_counts.h"

#include <pthread.h>

#include <map>

#include "linux/internal/pre_main.h"
#include "linux/internal/thread_safety.h"

namespace linux_layer::handle_counts {

namespace {

struct Counts {
    Mutex mutex;
    std::map<const void*, int> open GUARDED_BY(mutex);
};

Counts& TheCounts() {
    static Counts& s_counts = *new Counts();  // used by global destructors too
    return s_counts;
}

// A fork while another thread counts must not leave the child's copy locked.
void HoldForFork() ACQUIRE(TheCounts().mutex) { TheCounts().mutex.lock(); }
void ReleaseAfterFork() RELEASE(TheCounts().mutex) { TheCounts().mutex.unlock(); }
// The parent's counts are not the child's: a state the child opens anew may
// be mapped where one of the parent's was.
void ReleaseInChild() RELEASE(TheCounts().mutex) {
    TheCounts().open.clear();
    TheCounts().mutex.unlock();
}
// Registered where pre_main.h says, which also makes the counts before main:
// no thread is then ever inside their first making when another forks.
[[gnu::constructor(pre_main::kChildCorrections)]] void RegisterForFork() {
    TheCounts();
    pthread_atfork(HoldForFork, ReleaseAfterFork, ReleaseInChild);
}

}  // namespace

void Opened(const void* state) {
    Counts& counts = TheCounts();
    MutexLock guard(counts.mutex);
    ++counts.open[state];
}

bool Closed(const void* state) {
    Counts& counts = TheCounts();
    MutexLock guard(counts.mutex);
    if (--counts.open[state] > 0) return false;
    counts.open.erase(state);
    return true;
}

}  // namespace linux_layer::handle_counts
