// A fork taken while another thread is making one of the layer's statics for
// the first time: the child has no such thread, so a guard it finds marked
// busy stays busy, and its own first use waits for ever. The layer makes them
// all before main; here the making is held inside a call of the C library it
// goes through (defined below in place of the library's own, which it calls
// on), a fork is taken there, and the child uses the static itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "in_child.h"
#include "linux/internal/sleep_cost.h"
#include "linux/internal/spin.h"
#include "platform.h"

namespace {

// Set on the thread whose call may be held.
thread_local bool t_mayBeHeld = false;

// A call that the next caller on that thread, once armed, is held inside
// until released.
class HeldCall {
  public:
    void Arm() {
        released_.store(false);
        armed_.store(true);
    }
    // Ends a hold, if any, and disarms.
    void Release() {
        armed_.store(false);
        released_.store(true);
        released_.notify_all();
    }
    // Called first thing by the call on that thread; the function given to
    // OnHold is told when it holds.
    void HoldIfArmed() {
        if (!armed_.exchange(false)) return;
        if (on_hold_ != nullptr) on_hold_();
        released_.wait(false);
    }
    void OnHold(std::function<void()> told) { on_hold_ = std::move(told); }

  private:
    std::atomic<bool> armed_{false};
    std::atomic<bool> released_{true};
    std::function<void()> on_hold_;
};

HeldCall g_affinity;
HeldCall g_clockResolution;
HeldCall g_keyCreation;

template <typename Function>
__attribute__((no_sanitize("thread"))) Function* Next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The stand-ins are called by the thread sanitizer's own start too, before
// it can follow anything: so neither they nor what they do there are
// instrumented.
extern "C" __attribute__((no_sanitize("thread"))) int sched_getaffinity(pid_t pid, size_t size,
                                                                        cpu_set_t* set) noexcept {
    if (t_mayBeHeld) g_affinity.HoldIfArmed();
    return Next<int(pid_t, size_t, cpu_set_t*)>("sched_getaffinity")(pid, size, set);
}

extern "C" __attribute__((no_sanitize("thread"))) int clock_getres(clockid_t clock,
                                                                   timespec* resolution) noexcept {
    if (t_mayBeHeld) g_clockResolution.HoldIfArmed();
    return Next<int(clockid_t, timespec*)>("clock_getres")(clock, resolution);
}

extern "C" __attribute__((no_sanitize("thread"))) int pthread_key_create(
    pthread_key_t* key, void (*destructor)(void*)) noexcept {
    if (t_mayBeHeld) g_keyCreation.HoldIfArmed();
    return Next<int(pthread_key_t*, void (*)(void*))>("pthread_key_create")(key, destructor);
}

namespace {

// Owns one mutex more than a thread's record holds inline, then lets them go.
void OwnMoreMutexesThanHeldInline() {
    std::vector<HANDLE> owned;
    for (int i = 0; i < 9; ++i) owned.push_back(CreateMutexW(nullptr, TRUE, nullptr));
    for (HANDLE mutex : owned) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}

struct FirstUse {
    const char* what;
    HeldCall& held;  // a call its first making goes through
    void (*use)();
};

const FirstUse kFirstUses[] = {
    {"the count of processors to spin on", g_affinity, [] { linux_layer::SpinProcessors(); }},
    {"the process's sleep and wake costs", g_clockResolution, [] { linux_layer::SpinBudgetNs(); }},
    {"the key of the mutexes a thread owns beyond its record's first ones", g_keyCreation,
     OwnMoreMutexesThanHeldInline},
};

TEST(ForkDuringFirstUse, TheChildMakesOrUsesEachStaticThatAThreadWasMaking) {
    for (const FirstUse& first : kFirstUses) {
        SCOPED_TRACE(first.what);
        // 1 once the thread is held inside the making, 2 once it has used it.
        std::atomic<int> progress{0};
        first.held.OnHold([&] {
            progress.store(1);
            progress.notify_all();
        });
        first.held.Arm();
        std::thread user([&] {
            t_mayBeHeld = true;
            first.use();
            progress.store(2);
            progress.notify_all();
        });
        progress.wait(0);
        // A thread that made nothing has ended: joined, so that the child
        // does not find it unjoined (the thread sanitizer says so).
        if (progress.load() == 2) user.join();
        const std::string report = testing_support::InChild([&] {
            first.use();
            return std::string("used");
        });
        first.held.Release();
        if (user.joinable()) user.join();
        first.held.OnHold(nullptr);
        EXPECT_EQ(report, "used");
    }
}

}  // namespace
