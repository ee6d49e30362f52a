// What every kind of object does alike: a timed wait that cannot succeed ends
// no earlier than its limit, and a name held by one kind cannot be opened as
// another.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "error_report.h"
#include "platform.h"
#include "test_threads.h"
#include "unique_name.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::FinishThread;
using testing_support::StartThread;
using testing_support::UniqueName;

enum class Kind { kEvent, kMutex, kSemaphore, kThread };

// The text also becomes part of generated test names, which may hold only letters, digits and
// underscores.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kEvent:
            return "Event";
        case Kind::kMutex:
            return "Mutex";
        case Kind::kSemaphore:
            return "Semaphore";
        case Kind::kThread:
            return "Thread";
    }
    return "Unknown";
}

// An object of `kind` that no wait of the test's threads can obtain, and
// what it takes to end it.
class Unobtainable {
  public:
    // The constructing thread becomes the mutex's owner, so the same thread must destroy this
    // object: only an owner can release a mutex. The `named` flag has no effect for a thread.
    Unobtainable(Kind kind, bool named) : kind_(kind) {
        const std::wstring name = named ? UniqueName(L"KindTest") : std::wstring();
        // A null pointer asks for an unnamed object. The pointer refers to the local string and is
        // used only within this constructor.
        const LPCWSTR argument = named ? name.c_str() : nullptr;
        switch (kind) {
            case Kind::kEvent:
                handle_ = CreateEventW(nullptr, TRUE, FALSE, argument);
                break;
            case Kind::kMutex:
                // Owned by this thread, so the wait runs on another.
                handle_ = CreateMutexW(nullptr, TRUE, argument);
                break;
            case Kind::kSemaphore:
                // A count of 0 out of 1, with nobody to post, keeps every wait from succeeding.
                handle_ = CreateSemaphoreW(nullptr, 0, 1, argument);
                break;
            case Kind::kThread:
                // A thread's handle becomes signalled when the thread ends, so the thread is
                // parked on this private event for as long as its handle must stay unobtainable.
                release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                handle_ = StartThread(
                    [](void* release) {
                        WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
                    },
                    release_);
                break;
        }
        EXPECT_NE(handle_, nullptr);
    }
    // The order matters for a thread: it is let go, then waited for, and only then is the event it
    // was waiting on closed. Closing that event earlier could pull it away while the thread still
    // uses it.
    ~Unobtainable() {
        if (kind_ == Kind::kMutex) ReleaseMutex(handle_);
        if (kind_ == Kind::kThread) {
            SetEvent(release_);
            EXPECT_EQ(WaitForSingleObject(handle_, INFINITE), WAIT_OBJECT_0);
            CloseHandle(release_);
        }
        CloseHandle(handle_);
    }
    Unobtainable(const Unobtainable&) = delete;
    Unobtainable& operator=(const Unobtainable&) = delete;

    HANDLE Handle() const { return handle_; }

  private:
    Kind kind_;
    HANDLE handle_ = nullptr;
    // Stays null for every kind but a thread.
    HANDLE release_ = nullptr;
};

struct TimedWaitCase {
    Kind kind;
    bool named;
    DWORD limit;
};

// GoogleTest prints a failing case's parameter through this, for example "Event named, 250 ms".
std::ostream& operator<<(std::ostream& out, const TimedWaitCase& c) {
    return out << KindName(c.kind) << (c.named ? " named" : " unnamed") << ", " << c.limit << " ms";
}

// A wait, run on a thread of its own, and what it came to.
struct TimedWait {
    HANDLE handle;
    DWORD limit;
    // Starts as a failure, so a wait that never ran cannot pass for a timeout.
    DWORD result = WAIT_FAILED;
    Clock::duration took{};
};

void RunTimedWait(void* argument) {
    auto& wait = *static_cast<TimedWait*>(argument);
    // Read before the wait starts, so the measured time covers all of it. A delay between the two
    // calls can only lengthen the result, never make a correct wait look too short.
    const auto begin = Clock::now();
    wait.result = WaitForSingleObject(wait.handle, wait.limit);
    wait.took = Clock::now() - begin;
}

class TimedWaits : public ::testing::TestWithParam<TimedWaitCase> {};

TEST_P(TimedWaits, EndNoEarlierThanTheirLimitAndAtOnceForZero) {
    const TimedWaitCase c = GetParam();
    const Unobtainable object(c.kind, c.named);
    TimedWait wait{object.Handle(), c.limit};
    // The wait needs a second thread because a mutex lets its owner in again at once. Finishing
    // that thread first also makes its result and duration ready to read here.
    EXPECT_EQ(FinishThread(StartThread(RunTimedWait, &wait)), WAIT_OBJECT_0);
    EXPECT_EQ(wait.result, WAIT_TIMEOUT);
    EXPECT_GE(wait.took, std::chrono::milliseconds(c.limit));
    // Generous: a zero wait only looks, but the machine may be loaded; a
    // longer one, sliced on a named object, must still end near its limit.
    if (c.limit == 0) {
        EXPECT_LT(wait.took, std::chrono::milliseconds(500));
    } else {
        // A limit of 450 ms must therefore take at least 450 ms and less than 2450 ms.
        EXPECT_LT(wait.took, std::chrono::milliseconds(c.limit) + std::chrono::seconds(2));
    }
}

// Event, mutex and semaphore each give 5 unnamed and 7 named cases, and a thread gives 5 unnamed
// ones: 3 * 12 + 5 = 41 in all.
std::vector<TimedWaitCase> EveryTimedWait() {
    std::vector<TimedWaitCase> cases;
    for (const Kind kind : {Kind::kEvent, Kind::kMutex, Kind::kSemaphore, Kind::kThread}) {
        for (const bool named : {false, true}) {
            if (kind == Kind::kThread && named) continue;  // threads have no names
            for (const DWORD limit : {DWORD{0}, DWORD{1}, DWORD{20}, DWORD{50}, DWORD{100}}) {
                cases.push_back({kind, named, limit});
            }
            // Longer than one sleep slice (200 ms) of a named object, and than two.
            if (named) {
                // With slices of 200 ms, 250 needs a second slice of 50 and 450 needs a third of
                // 50. An error in adding up the slices would show as a wait that ends early or far
                // too late.
                for (const DWORD limit : {DWORD{250}, DWORD{450}})
                    cases.push_back({kind, named, limit});
            }
        }
    }
    return cases;
}

// Builds names such as EventNamed250ms. Kind, naming and limit together keep each one unique,
// which GoogleTest requires within a suite.
std::string TimedWaitCaseName(const ::testing::TestParamInfo<TimedWaitCase>& info) {
    return std::string(KindName(info.param.kind)) + (info.param.named ? "Named" : "Unnamed") +
           std::to_string(info.param.limit) + "ms";
}

INSTANTIATE_TEST_SUITE_P(EveryKind, TimedWaits, ::testing::ValuesIn(EveryTimedWait()),
                         TimedWaitCaseName);

// Null stands both for a refused creation and for a thread, which cannot be named. A caller that
// expects a refusal must therefore check the last error as well, and no case here uses a thread.
HANDLE CreateNamed(Kind kind, const std::wstring& name) {
    switch (kind) {
        case Kind::kEvent:
            return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        case Kind::kMutex:
            return CreateMutexW(nullptr, FALSE, name.c_str());
        case Kind::kSemaphore:
            return CreateSemaphoreW(nullptr, 1, 1, name.c_str());
        case Kind::kThread:
            break;
    }
    return nullptr;
}

struct HeldNameCase {
    Kind holder;
    Kind opener;
    // Part of the message expected from the refused open; it names the holder's kind, not the
    // opener's.
    const char* reason;
};

std::ostream& operator<<(std::ostream& out, const HeldNameCase& c) {
    return out << KindName(c.holder) << " opened as " << KindName(c.opener);
}

std::string HeldNameCaseName(const ::testing::TestParamInfo<HeldNameCase>& info) {
    return std::string(KindName(info.param.holder)) + "OpenedAs" + KindName(info.param.opener);
}

class NameHeldByAnotherKind : public ::testing::TestWithParam<HeldNameCase> {};

TEST_P(NameHeldByAnotherKind, CannotBeOpenedAndSaysWhichKindHoldsIt) {
    const HeldNameCase c = GetParam();
    const std::wstring name = UniqueName(L"KindTest");
    // This handle stays open until the end of the test, so the name is in use for the whole of the
    // second attempt.
    HANDLE held = CreateNamed(c.holder, name);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(CreateNamed(c.opener, name), nullptr);
    // Read straight after the refused call, before another call can replace the last error. The
    // description is then searched for the holder's kind, since the code alone does not tell which
    // kind is in the way.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(DescribeLastError().find(c.reason), std::string::npos) << DescribeLastError();
    CloseHandle(held);
}

// Three kinds can have names and each is tried against the other two, which gives these six
// ordered pairs. A new named kind would need pairs in both directions.
INSTANTIATE_TEST_SUITE_P(
    EveryPairing, NameHeldByAnotherKind,
    ::testing::Values(HeldNameCase{Kind::kMutex, Kind::kEvent, "in use by a mutex"},
                      HeldNameCase{Kind::kSemaphore, Kind::kEvent, "in use by a semaphore"},
                      HeldNameCase{Kind::kEvent, Kind::kMutex, "in use by an event"},
                      HeldNameCase{Kind::kSemaphore, Kind::kMutex, "in use by a semaphore"},
                      HeldNameCase{Kind::kEvent, Kind::kSemaphore, "in use by an event"},
                      HeldNameCase{Kind::kMutex, Kind::kSemaphore, "in use by a mutex"}),
    HeldNameCaseName);

}  // namespace
