// Separate processes meeting through named objects, including processes that
// are killed at the worst moment.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "probe.h"
#include "probe_commands.h"
#include "thread_state.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Name;
using testing_support::Probe;
using testing_support::WaitUntilAsleep;

// A wake that comes "at once" comes within this, far inside the waits' own limits.
constexpr auto kWakeBound = 3s;

// Both probes open the same manual-reset event, and the index in each answer is what later
// commands refer to. The second probe's wait leaves a manual-reset event signalled, so the timeout
// the first one gets at the end can come only from the other process's reset.
TEST(CrossProcess, AnEventIsSeenByAnotherProcessInItsCurrentState) {
    const std::string name = Name(L"CrossEvent");
    Probe first, second;
    EXPECT_EQ(first.Ask("event " + name + " 1 0"), "ok 0 created");
    EXPECT_EQ(first.Ask("set 0"), "ok");
    EXPECT_EQ(second.Ask("event " + name + " 1 0"), "ok 0 existed");
    EXPECT_EQ(second.Ask("wait 0 0"), "object_0");
    EXPECT_EQ(second.Ask("reset 0"), "ok");
    EXPECT_EQ(first.Ask("wait 0 0"), "timeout");
}

TEST(CrossProcess, ASetInOneProcessWakesAWaiterInAnother) {
    const std::string name = Name(L"CrossEvent");
    Probe waiter, setter;
    waiter.Ask("event " + name + " 1 0");
    setter.Ask("event " + name + " 1 0");
    // The waiter blocks for up to a minute; the answer comes as soon as the set does.
    auto answer = waiter.Send("wait 0 60000");
    // Without this the set could arrive before the wait begins. The manual-reset event would then
    // satisfy the wait at a glance, and no wake across processes would be tested. The pid is
    // passed twice because a Linux main thread's id equals its process id.
    EXPECT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0);
    EXPECT_EQ(setter.Ask("set 0"), "ok");
    // The bound of 3 s against a wait of 60 s makes a lost wake show up as a failure.
    EXPECT_EQ(waiter.AnswerWithin(answer, kWakeBound), "object_0");
}

TEST(CrossProcess, OnceEveryHolderHasGoneTheNextCreatorGetsFreshValues) {
    // Killed holders leave their file behind; it must not bring back their state.
    for (const bool killLast : {false, true}) {
        const std::string name = Name(L"CrossEvent");
        {
            Probe killed, closer;
            // The event is created unsignalled and then set, so any state carried over would show
            // as object_0 in the final wait, where a fresh event gives a timeout.
            killed.Ask("event " + name + " 1 0");
            killed.Ask("set 0");
            closer.Ask("event " + name + " 1 0");
            killed.Kill();
            // In the first round the last holder ends normally after another was killed; in the
            // second nobody is left to end normally at all. The next creator must see the same in
            // both.
            if (killLast) {
                closer.Kill();
            } else {
                closer.Quit();
            }
        }
        Probe next;
        EXPECT_EQ(next.Ask("event " + name + " 1 0"), "ok 0 created") << killLast;
        EXPECT_EQ(next.Ask("wait 0 0"), "timeout") << killLast;
    }
}

TEST(CrossProcess, AStaleObjectOfAnotherKindDoesNotBlockTheName) {
    const std::string name = Name(L"CrossStale");
    // This probe is the mutex's sole holder and also its owner when it dies, so nothing alive
    // keeps the name in use as a mutex.
    Probe killed;
    killed.Ask("mutex " + name + " 1");
    killed.Kill();
    Probe next;
    EXPECT_EQ(next.Ask("event " + name + " 1 1"), "ok 0 created");
}

TEST(CrossProcess, ANameHeldByAnotherKindInAnotherProcessFails) {
    const std::string name = Name(L"CrossKind");
    Probe holder, other;
    holder.Ask("semaphore " + name + " 1 1");
    const std::string answer = other.Ask("event " + name + " 1 0");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // Error 6 is ERROR_INVALID_HANDLE; the rest of the answer is free text that must name the kind
    // in the way. Here the holder is still alive, so the name has to be refused.
    EXPECT_EQ(answer.rfind("error 6 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("semaphore"), std::string::npos) << answer;
}

// A count given back in one process, by a release or by closing the last
// handle, wakes a waiter asleep in another.
TEST(CrossProcess, ASemaphoreCountGivenBackInOneProcessWakesAWaiterInAnother) {
    for (const char* giveBack : {"post 0 1", "close 0"}) {
        const std::string name = Name(L"CrossSemaphore");
        Probe holder, waiter;
        holder.Ask("semaphore " + name + " 1 1");
        // This takes the only unit. The waiter's later open also passes an initial count of 1, but
        // that must not refill the existing semaphore, or its wait would end without any hand-over
        // and it would never be found asleep.
        EXPECT_EQ(holder.Ask("wait 0 0"), "object_0");
        waiter.Ask("semaphore " + name + " 1 1");
        auto answer = waiter.Send("wait 0 60000");
        EXPECT_GE(WaitUntilAsleep(waiter.Pid(), waiter.Pid()), 0) << giveBack;
        EXPECT_EQ(holder.Ask(giveBack), "ok");
        EXPECT_EQ(waiter.AnswerWithin(answer, kWakeBound), "object_0") << giveBack;
    }
}

TEST(CrossProcess, AMutexReleasedInOneProcessIsObtainedInAnother) {
    const std::string name = Name(L"CrossMutex");
    Probe owner, other;
    owner.Ask("mutex " + name + " 1");
    other.Ask("mutex " + name + " 0");
    // Error 288 is ERROR_NOT_OWNER: having the mutex open is not enough to release it.
    EXPECT_EQ(other.Ask("release 0").rfind("error 288 ", 0), 0u) << "not the owner";
    auto answer = other.Send("wait 0 60000");
    EXPECT_GE(WaitUntilAsleep(other.Pid(), other.Pid()), 0);
    EXPECT_EQ(owner.Ask("release 0"), "ok");
    EXPECT_EQ(other.AnswerWithin(answer, kWakeBound), "object_0");
    // The other process has owned the mutex since its wait ended, so the former owner now times
    // out like anyone else.
    EXPECT_EQ(owner.Ask("wait 0 50"), "timeout");
}

// The count goes 3, 2, 1, 0 as the holders each take a unit, so the late probe times out. One kill
// brings it to 1 and the late probe takes that, leaving 0 for the later probe. The normal end of a
// second holder makes it 1 again, which the later probe obtains. The first holder keeps its unit
// throughout.
TEST(CrossProcess, AKilledHoldersSemaphoreCountComesBackWhileOthersKeepItOpen) {
    const std::string name = Name(L"CrossSemaphore");
    std::vector<std::unique_ptr<Probe>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Probe>());
        holders.back()->Ask("semaphore " + name + " 3 3");
        EXPECT_EQ(holders.back()->Ask("wait 0 0"), "object_0");
    }
    Probe late;
    late.Ask("semaphore " + name + " 3 3");
    EXPECT_EQ(late.Ask("wait 0 0"), "timeout");
    holders[2]->Kill();
    EXPECT_EQ(late.Ask("wait 0 100"), "object_0");
    Probe later;
    later.Ask("semaphore " + name + " 3 3");
    EXPECT_EQ(later.Ask("wait 0 0"), "timeout") << "only the killed holder's count came back";
    holders[1]->Quit();
    EXPECT_EQ(later.Ask("wait 0 100"), "object_0")
        << "a holder that ends normally gives its count back too";
}

}  // namespace
