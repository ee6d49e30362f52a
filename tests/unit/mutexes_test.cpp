#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "contention.h"
#include "platform.h"
#include "release_with_a_sleeper.h"
#include "test_threads.h"
#include "unique_name.h"

namespace {

using testing_support::FinishThread;
using testing_support::StartThread;
using testing_support::UniqueName;

class Mutexes : public testing_support::NamedOrUnnamed {
  protected:
    HANDLE Make(BOOL owned) {
        HANDLE mutex = CreateMutexW(nullptr, owned, AsArgument(NameFor(L"MutexTest")));
        EXPECT_NE(mutex, nullptr);
        return mutex;
    }
};

// A helper thread's call on a mutex and what it returned, read once the
// thread has finished.
struct OnMutex {
    HANDLE mutex;
    DWORD result = WAIT_FAILED;
};

void TryForFiftyMilliseconds(void* argument) {
    auto& call = *static_cast<OnMutex*>(argument);
    call.result = WaitForSingleObject(call.mutex, 50);
}
void TryAndRelease(void* argument) {
    auto& call = *static_cast<OnMutex*>(argument);
    call.result = WaitForSingleObject(call.mutex, 50);
    if (call.result == WAIT_OBJECT_0) ReleaseMutex(call.mutex);
}
void TakeAndRelease(void* argument) {
    auto& call = *static_cast<OnMutex*>(argument);
    call.result = WaitForSingleObject(call.mutex, INFINITE);
    ReleaseMutex(call.mutex);
}
void TakeAndEnd(void* argument) {
    auto& call = *static_cast<OnMutex*>(argument);
    call.result = WaitForSingleObject(call.mutex, INFINITE);
}
void ReleaseSomeoneElses(void* argument) {
    auto& call = *static_cast<OnMutex*>(argument);
    call.result = ReleaseMutex(call.mutex) ? ERROR_SUCCESS : GetLastError();
}

// Runs `procedure` on `mutex` on a thread of its own and returns its result.
DWORD OnAnotherThread(void (*procedure)(void*), HANDLE mutex) {
    OnMutex call{mutex};
    EXPECT_EQ(FinishThread(StartThread(procedure, &call)), WAIT_OBJECT_0);
    return call.result;
}

TEST_P(Mutexes, OwnerMayObtainAgainAndOthersWaitUntilFullyReleased) {
    HANDLE mutex = Make(TRUE);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "the owner obtains it again";
    EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, mutex), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, mutex), WAIT_TIMEOUT) << "still owned once";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(OnAnotherThread(TakeAndRelease, mutex), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST_P(Mutexes, OnlyTheOwnerMayRelease) {
    HANDLE mutex = Make(FALSE);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(OnAnotherThread(ReleaseSomeoneElses, mutex), ERROR_NOT_OWNER);
    EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, mutex), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_P(Mutexes, AThreadThatEndsOwningItAbandonsItToTheNextWaiter) {
    HANDLE mutex = Make(FALSE);
    EXPECT_EQ(OnAnotherThread(TakeAndEnd, mutex), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandonment is told once";
    ReleaseMutex(mutex);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// The owner releases with a thread asleep on the mutex, then waits 0 ms; the
// mutex is then free for another thread.
TEST_P(Mutexes, AReleaseWithASleeperGoesToTheSleeperOrTheReleaserOnce) {
    HANDLE mutex = Make(TRUE);
    testing_support::AReleaseWithASleeperGoesToOneOfTheTwo(mutex, ReleaseMutex);
    EXPECT_EQ(OnAnotherThread(TakeAndRelease, mutex), WAIT_OBJECT_0) << "left owned";
    CloseHandle(mutex);
}

TEST_P(Mutexes, KeepsThreadsApartUnderContention) {
    HANDLE mutex = Make(FALSE);
    const auto crowd = testing_support::Contend(
        4, 5000, true, [mutex] { WaitForSingleObject(mutex, INFINITE); },
        [mutex] { ReleaseMutex(mutex); });
    EXPECT_EQ(crowd.mostInside, 1) << "two threads inside at once";
    EXPECT_EQ(crowd.entries, 4 * 5000);
    CloseHandle(mutex);
}

// A thread that owns many mutexes at once, more than a handful: it may
// release each (in the order it took them, not the reverse), another thread
// may release none, its end abandons whichever it still owns, and its own
// objects' destructors may still release them as it ends (as a process's
// globals do at exit).
constexpr int kManyMutexes = 24;

struct ManyMutexes {
    HANDLE mutexes[kManyMutexes];
    int obtained = 0;
};

void TakeEveryOne(void* argument) {
    auto& many = *static_cast<ManyMutexes*>(argument);
    for (HANDLE mutex : many.mutexes) {
        if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) ++many.obtained;
    }
}

struct ReleasedAtThreadEnd {
    ManyMutexes* many = nullptr;
    ~ReleasedAtThreadEnd() {
        if (many == nullptr) return;
        for (HANDLE mutex : many->mutexes) {
            if (ReleaseMutex(mutex)) --many->obtained;
        }
    }
};
thread_local ReleasedAtThreadEnd t_releasedAtEnd;

TEST_P(Mutexes, AThreadOwningManyAtOnceOwnsEachOfThem) {
    ManyMutexes many;
    for (HANDLE& mutex : many.mutexes) mutex = Make(FALSE);
    TakeEveryOne(&many);
    ASSERT_EQ(many.obtained, kManyMutexes);
    EXPECT_EQ(WaitForSingleObject(many.mutexes[kManyMutexes / 2], 0), WAIT_OBJECT_0)
        << "the owner obtains it again";
    for (HANDLE mutex : many.mutexes) {
        EXPECT_EQ(OnAnotherThread(ReleaseSomeoneElses, mutex), ERROR_NOT_OWNER);
    }
    EXPECT_TRUE(ReleaseMutex(many.mutexes[kManyMutexes / 2]));
    for (HANDLE mutex : many.mutexes) EXPECT_TRUE(ReleaseMutex(mutex));
    for (HANDLE mutex : many.mutexes) {
        EXPECT_FALSE(ReleaseMutex(mutex)) << "released once more than obtained";
        EXPECT_EQ(OnAnotherThread(TryAndRelease, mutex), WAIT_OBJECT_0) << "left owned";
    }

    ManyMutexes ended = many;
    ended.obtained = 0;
    ASSERT_EQ(FinishThread(StartThread(TakeEveryOne, &ended)), WAIT_OBJECT_0);
    ASSERT_EQ(ended.obtained, kManyMutexes);
    for (HANDLE mutex : ended.mutexes) {
        EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
        EXPECT_TRUE(ReleaseMutex(mutex));
    }

    // Joined as a thread of the C library, after its thread_local destructors.
    ManyMutexes released = many;
    released.obtained = 0;
    std::thread([&released] {
        t_releasedAtEnd.many = &released;  // made before the mutexes are taken
        TakeEveryOne(&released);
    }).join();
    EXPECT_EQ(released.obtained, 0) << "releases refused at the thread's end";
    for (HANDLE mutex : released.mutexes) {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "not released at the end";
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(mutex);
    }
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Mutexes, ::testing::Bool(),
                         testing_support::NamedOrUnnamedCase);

TEST(NamedMutexes, InitialOwnershipGoesOnlyToTheCreator) {
    const std::wstring name = UniqueName(L"MutexTest");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE again = CreateMutexW(nullptr, TRUE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(ReleaseMutex(again)) << "opening an existing mutex does not take it";
    EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, mutex), WAIT_OBJECT_0);
    CloseHandle(again);
    CloseHandle(mutex);
}

// A thread that closes the handle it obtained a mutex through and then ends:
// the mutex, still open elsewhere in the process, is abandoned to the next
// waiter; an unnamed one is simply gone, and its end must not touch it.
struct OwnHandle {
    std::wstring name;  // empty for an unnamed mutex
    DWORD result = WAIT_FAILED;
};

void TakeCloseAndEnd(void* argument) {
    auto& own = *static_cast<OwnHandle*>(argument);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, own.name.empty() ? nullptr : own.name.c_str());
    own.result = WaitForSingleObject(mutex, INFINITE);
    CloseHandle(mutex);
}

TEST(NamedMutexes, AClosedHandleDoesNotHideAnOwnerThatEnds) {
    for (const bool named : {true, false}) {
        OwnHandle own{named ? UniqueName(L"MutexTest") : L""};
        HANDLE kept = named ? CreateMutexW(nullptr, FALSE, own.name.c_str()) : nullptr;
        EXPECT_EQ(FinishThread(StartThread(TakeCloseAndEnd, &own)), WAIT_OBJECT_0);
        EXPECT_EQ(own.result, WAIT_OBJECT_0);
        if (named) {
            EXPECT_EQ(WaitForSingleObject(kept, 1000), WAIT_ABANDONED);
            EXPECT_TRUE(ReleaseMutex(kept));
            CloseHandle(kept);
        }
    }
}

// The owner ends; the last handle is closed right after, while its thread
// may still be on its way out: the name goes with the last handle, so a new
// create makes a fresh mutex. Rounds, since the window is short.
TEST(NamedMutexes, TheLastCloseRightAfterTheOwnerEndsLetsTheNameGo) {
    int keptNames = 0;
    for (int round = 0; round < 40; ++round) {
        const std::wstring name = UniqueName(L"MutexTest");
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        OnMutex call{mutex};
        HANDLE owner = StartThread(TakeAndEnd, &call);
        ASSERT_EQ(FinishThread(owner), WAIT_OBJECT_0);
        ASSERT_EQ(call.result, WAIT_OBJECT_0);
        CloseHandle(mutex);
        HANDLE fresh = CreateMutexW(nullptr, FALSE, name.c_str());
        if (GetLastError() == ERROR_ALREADY_EXISTS) ++keptNames;
        CloseHandle(fresh);
    }
    EXPECT_EQ(keptNames, 0) << "rounds whose name outlived its last handle";
}

// A mutex taken twice by a thread that then ends: the next owner gets it
// abandoned, at one level, so one release frees it for a third thread.
TEST(NamedMutexes, AnOwnerThatEndsHoldingTwoLevelsLeavesOneLevelToTheNext) {
    for (const bool named : {true, false}) {
        HANDLE mutex =
            CreateMutexW(nullptr, FALSE, named ? UniqueName(L"MutexTest").c_str() : nullptr);
        OnMutex twice{mutex};
        ASSERT_EQ(FinishThread(StartThread(
                      [](void* argument) {
                          auto& call = *static_cast<OnMutex*>(argument);
                          WaitForSingleObject(call.mutex, INFINITE);
                          call.result = WaitForSingleObject(call.mutex, INFINITE);
                      },
                      &twice)),
                  WAIT_OBJECT_0);
        EXPECT_EQ(twice.result, WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED) << named;
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, mutex), WAIT_OBJECT_0)
            << "one release did not free it, named " << named;
        CloseHandle(mutex);
    }
}

TEST(NamedMutexes, TwoHandlesToOneNameAreOneMutex) {
    const std::wstring name = UniqueName(L"MutexTest");
    HANDLE a = CreateMutexW(nullptr, TRUE, name.c_str());
    HANDLE b = CreateMutexW(nullptr, FALSE, name.c_str());
    EXPECT_EQ(OnAnotherThread(TryForFiftyMilliseconds, b), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(b)) << "the owner may release through either handle";
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
