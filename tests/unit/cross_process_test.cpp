// Separate processes meeting through named objects, including processes that
// are killed at the worst moment.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "probe.h"
#include "unique_name.h"

namespace {

using testing_support::Narrow;
using testing_support::Probe;
using testing_support::UniqueName;

std::string Name(const wchar_t* stem) { return Narrow(UniqueName(stem)); }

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
    // The waiter blocks for up to 20 s; the answer comes as soon as the set does.
    auto answer = waiter.AskLater("wait 0 20000");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(setter.Ask("set 0"), "ok");
    EXPECT_EQ(answer.get(), "object_0");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST(CrossProcess, OnceEveryHolderHasGoneTheNextCreatorGetsFreshValues) {
    // Killed holders leave their file behind; it must not bring back their state.
    for (const bool killLast : {false, true}) {
        const std::string name = Name(L"CrossEvent");
        {
            Probe killed, closer;
            killed.Ask("event " + name + " 1 0");
            killed.Ask("set 0");
            closer.Ask("event " + name + " 1 0");
            killed.Kill();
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
    EXPECT_EQ(answer.rfind("error 6 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("semaphore"), std::string::npos) << answer;
}

TEST(CrossProcess, AMutexWhoseOwnerIsKilledIsAbandonedToTheNextWaiter) {
    const std::string name = Name(L"CrossMutex");
    Probe owner, other;
    EXPECT_EQ(owner.Ask("mutex " + name + " 1"), "ok 0 created");
    EXPECT_EQ(other.Ask("mutex " + name + " 0"), "ok 0 existed");
    EXPECT_EQ(other.Ask("wait 0 100"), "timeout");
    owner.Kill();
    EXPECT_EQ(other.Ask("wait 0 0"), "abandoned");
    EXPECT_EQ(other.Ask("release 0"), "ok");
    EXPECT_EQ(other.Ask("wait 0 0"), "object_0") << "abandonment is told once";
}

// A waiter already asleep when a holder is killed is woken at once, not at
// its deadline: the deadline here is far beyond the bound checked.
TEST(CrossProcess, AWaiterAsleepWhenTheHolderIsKilledIsWokenAtOnce) {
    struct Case {
        const char* open;
        const char* take;
        const char* expected;
    };
    for (const Case c : {Case{"mutex %s 0", "wait 0 0", "abandoned"},
                         Case{"semaphore %s 1 1", "wait 0 0", "object_0"}}) {
        const std::string name = Name(L"CrossWake");
        char open[128];
        std::snprintf(open, sizeof open, c.open, name.c_str());
        Probe holder, waiter;
        holder.Ask(open);
        EXPECT_EQ(holder.Ask(c.take), "object_0");
        waiter.Ask(open);
        auto answer = waiter.AskLater("wait 0 60000");
        const auto begin = std::chrono::steady_clock::now();
        holder.Kill();
        EXPECT_EQ(answer.get(), c.expected) << c.open;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << c.open;
    }
}

// A count given back in one process, by a release or by closing the last
// handle, wakes a waiter asleep in another.
TEST(CrossProcess, ASemaphoreCountGivenBackInOneProcessWakesAWaiterInAnother) {
    for (const char* giveBack : {"post 0 1", "close 0"}) {
        const std::string name = Name(L"CrossSemaphore");
        Probe holder, waiter;
        holder.Ask("semaphore " + name + " 1 1");
        EXPECT_EQ(holder.Ask("wait 0 0"), "object_0");
        waiter.Ask("semaphore " + name + " 1 1");
        auto answer = waiter.AskLater("wait 0 60000");
        EXPECT_EQ(holder.Ask(giveBack), "ok");
        EXPECT_EQ(answer.get(), "object_0") << giveBack;
    }
}

TEST(CrossProcess, AMutexReleasedInOneProcessIsObtainedInAnother) {
    const std::string name = Name(L"CrossMutex");
    Probe owner, other;
    owner.Ask("mutex " + name + " 1");
    other.Ask("mutex " + name + " 0");
    EXPECT_EQ(other.Ask("release 0").rfind("error 288 ", 0), 0u) << "not the owner";
    auto answer = other.AskLater("wait 0 20000");
    EXPECT_EQ(owner.Ask("release 0"), "ok");
    EXPECT_EQ(answer.get(), "object_0");
    EXPECT_EQ(owner.Ask("wait 0 50"), "timeout");
}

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
