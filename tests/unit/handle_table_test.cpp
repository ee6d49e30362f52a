// Handles are looked up in the process's table, never followed: every call
// refuses a value that is not an open handle of this process, whatever it is,
// and a child made by fork refuses every handle it inherited but may close it.
#include "linux/internal/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error_report.h"
#include "in_child.h"
#include "linux/internal/kernel_object.h"
#include "platform.h"
#include "sleeper.h"
#include "test_threads.h"

namespace {

using testing_support::InChild;
using testing_support::StartThread;

constexpr char kInherited[] = "the handle was inherited through fork; open the object again";

HANDLE FromValue(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::uintptr_t ValueOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Every call that takes a handle, each true when it failed.
struct Call {
    const char* name;
    std::function<bool(HANDLE)> failed;
};

const Call kCalls[] = {
    {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
    {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
    {"ResetEvent", [](HANDLE h) { return !ResetEvent(h); }},
    {"ReleaseMutex", [](HANDLE h) { return !ReleaseMutex(h); }},
    {"ReleaseSemaphore", [](HANDLE h) { return !ReleaseSemaphore(h, 1, nullptr); }},
    {"CloseHandle", [](HANDLE h) { return !CloseHandle(h); }},
};

// "" when every call refuses `handle` with ERROR_INVALID_HANDLE and the
// description `reason`, else what went wrong. Closing comes last.
std::string RefusedByEveryCall(HANDLE handle, const std::string& reason) {
    std::string wrong;
    for (const Call& call : kCalls) {
        SetLastError(ERROR_SUCCESS);
        if (!call.failed(handle)) {
            wrong += std::string(call.name) + " accepted it; ";
        } else if (GetLastError() != ERROR_INVALID_HANDLE || DescribeLastError() != reason) {
            wrong += std::string(call.name) + " said " + std::to_string(GetLastError()) + " (" +
                     DescribeLastError() + "); ";
        }
    }
    return wrong;
}

TEST(Handles, EveryCallRefusesWhatIsNotAnOpenHandle) {
    int onTheStack = 0;
    const auto onTheHeap = std::make_unique<std::uint64_t>(0);
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE reusedBefore = NewEvent();
    ASSERT_TRUE(CloseHandle(reusedBefore));
    HANDLE reusing = NewEvent();
    // The table hands the freed slot out again, under a new value.
    ASSERT_EQ(linux_layer::handle_table::IndexOf(ValueOf(reusing)),
              linux_layer::handle_table::IndexOf(ValueOf(reusedBefore)));
    ASSERT_NE(reusing, reusedBefore);
    const std::uintptr_t open = ValueOf(reusing);
    const struct {
        const char* name;
        HANDLE handle;
    } rows[] = {
        {"NULL", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"a small integer", FromValue(0x10000)},
        {"the lowest multiple of four", FromValue(4)},
        {"generation 1 of slot 0", FromValue(std::uintptr_t{1} << 32)},
        {"an address on the stack", &onTheStack},
        {"an address on the heap", onTheHeap.get()},
        {"a closed handle", closed},
        {"a closed handle whose slot holds a new one", reusedBefore},
        {"an open handle with a low bit set", FromValue(open | 1)},
        {"an open handle's neighbour", FromValue(open + 4)},
        {"an open handle of another generation", FromValue(open + (std::uintptr_t{1} << 32))},
        {"an open handle's slot beyond the table",
         FromValue(open + (std::uintptr_t{linux_layer::handle_table::kSlots} << 2))},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(RefusedByEveryCall(row.handle, "the handle is invalid"), "") << row.name;
    }
    // The handle that took the slot over is untouched by all of that.
    EXPECT_EQ(WaitForSingleObject(reusing, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(reusing));
    EXPECT_EQ(WaitForSingleObject(reusing, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(reusing));
}

TEST(Handles, ASlotNeverGivesTheSameValueTwice) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 100000; ++i) {
        HANDLE event = NewEvent();
        ASSERT_TRUE(seen.insert(event).second) << "after " << i << " uses";
        ASSERT_TRUE(CloseHandle(event));
    }
    EXPECT_FALSE(SetEvent(*seen.begin()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, AFullTableRefusesOneMoreAndMakesRoomWhenOneCloses) {
    std::vector<HANDLE> open;
    for (HANDLE event; (event = NewEvent()) != nullptr;) open.push_back(event);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(DescribeLastError(), "the process already has 65535 handles open");
    EXPECT_LE(open.size(), linux_layer::handle_table::kSlots - 1);
    EXPECT_GE(open.size(), linux_layer::handle_table::kSlots - 1000) << "few others are open";
    // No thread is started without a handle to it.
    static std::atomic<bool> s_ran{false};
    EXPECT_EQ(_beginthread([](void*) { s_ran = true; }, 0, nullptr),
              ~static_cast<std::uintptr_t>(0));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    ASSERT_TRUE(CloseHandle(open.back()));
    open.back() = NewEvent();
    EXPECT_NE(open.back(), nullptr);
    for (HANDLE event : open) EXPECT_TRUE(CloseHandle(event));
    Sleep(50);
    EXPECT_FALSE(s_ran.load());
}

TEST(Handles, StaleValuesStayRefusedWhileOtherThreadsOpenAndCloseTheirSlots) {
    HANDLE live = NewEvent();
    std::vector<HANDLE> stale;
    for (int i = 0; i < 8; ++i) stale.push_back(NewEvent());
    for (HANDLE handle : stale) CloseHandle(handle);
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // Churn takes the freed slots again and again.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) CloseHandle(NewEvent());
        });
    }
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20000; ++round) {
                for (HANDLE handle : stale) accepted += SetEvent(handle);
                if (!SetEvent(live) || !ResetEvent(live)) ++accepted;
            }
        });
    }
    for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
    stop = true;
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(accepted.load(), 0);
    CloseHandle(live);
}

// Threads keep calling on a handle while another closes it: every call either
// completes on the object or is refused, and none touches freed memory (which
// the AddressSanitizer build reports). Named objects, whose close also unmaps.
TEST(Handles, CallsRacingTheLastCloseCompleteOrAreRefused) {
    for (int round = 0; round < 200; ++round) {
        const std::wstring name = testing_support::UniqueName(L"CloseRace");
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&] {
                for (;;) {
                    SetLastError(ERROR_SUCCESS);
                    const bool set = SetEvent(event) != FALSE;
                    const bool waited = WaitForSingleObject(event, 0) != WAIT_FAILED;
                    if (set && waited) continue;
                    if (GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
                    return;
                }
            });
        }
        std::this_thread::yield();
        EXPECT_TRUE(CloseHandle(event));
        for (std::thread& caller : callers) caller.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

// An object that tells when it is deleted.
class Witness final : public linux_layer::KernelObject {
  public:
    explicit Witness(std::atomic<bool>& deleted)
        : KernelObject(linux_layer::ObjectKind::kEvent), deleted_(deleted) {}
    ~Witness() override { deleted_ = true; }
    linux_layer::WaitOutcome Wait(DWORD) override { return linux_layer::WaitOutcome::kFailed; }

  private:
    std::atomic<bool>& deleted_;
};

// A call that a signal handler makes inside another call nests in it: here
// ten calls, each begun inside the one before, as handlers of several signals
// would, more than three times what a thread's first record names. Another
// thread closes every handle, and that of an object no call is on; each
// object stays until the call on it has ended, and none stays once the
// outermost has. The one no call is on goes at its close: the deep calls name
// their own objects only (they used to name every object, which kept it, and
// mark the record, which made the outermost end look).
TEST(Handles, CallsNestedInEachOtherKeepTheirObjectsUntilEachEnds) {
    namespace table = linux_layer::handle_table;
    constexpr int kLevels = 10;
    std::atomic<bool> deleted[kLevels] = {};
    HANDLE handles[kLevels];
    for (int level = 0; level < kLevels; ++level) {
        handles[level] = table::Open(new Witness(deleted[level]));
        ASSERT_NE(handles[level], nullptr);
    }
    std::atomic<bool> idleDeleted{false};
    HANDLE idle = table::Open(new Witness(idleDeleted));
    ASSERT_NE(idle, nullptr);
    std::uint32_t levels[kLevels];
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_NE(table::Find(handles[level], levels[level]), nullptr);
    }
    std::thread([&] {
        for (HANDLE handle : handles) EXPECT_TRUE(CloseHandle(handle));
        EXPECT_TRUE(CloseHandle(idle));
    }).join();
    EXPECT_TRUE(idleDeleted) << "an object no call is on outlived its close";
    for (int level = kLevels - 1; level >= 0; --level) {
        for (int outer = 0; outer <= level; ++outer) {
            EXPECT_FALSE(deleted[outer])
                << "level " << outer << " before level " << level << " ended";
        }
        table::EndCall(levels[level]);
    }
    for (int level = 0; level < kLevels; ++level) EXPECT_TRUE(deleted[level]) << "level " << level;
}

void WaitForEvent(void* event) { WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

TEST(HandlesAfterFork, EveryInheritedHandleIsRefusedAndOnlyClosed) {
    HANDLE release = NewEvent();
    const std::wstring name = testing_support::UniqueName(L"ForkTest");
    const struct {
        const char* name;
        HANDLE handle;
    } rows[] = {
        {"an unnamed event", release},
        {"a named event", CreateEventW(nullptr, TRUE, FALSE, name.c_str())},
        {"an unnamed mutex", CreateMutexW(nullptr, FALSE, nullptr)},
        {"an owned unnamed mutex", CreateMutexW(nullptr, TRUE, nullptr)},
        {"an unnamed semaphore", CreateSemaphoreW(nullptr, 0, 2, nullptr)},
        {"a running thread", StartThread(WaitForEvent, release)},
    };
    const std::string report = InChild([&] {
        std::string wrong;
        for (const auto& row : rows) {
            const std::string refusals = RefusedByEveryCall(row.handle, kInherited);
            // The last of those was CloseHandle, which frees an inherited handle.
            const std::string expected = "CloseHandle accepted it; ";
            if (refusals != expected) wrong += std::string(row.name) + ": " + refusals + "\n";
            if (RefusedByEveryCall(row.handle, "the handle is invalid") != "") {
                wrong += std::string(row.name) + " is still there once closed\n";
            }
        }
        // The child's own objects work, under values it never inherited.
        HANDLE own = NewEvent();
        for (const auto& row : rows) {
            if (own == row.handle) wrong += "a new handle has an inherited value\n";
        }
        if (!SetEvent(own) || WaitForSingleObject(own, 0) != WAIT_OBJECT_0 || !CloseHandle(own)) {
            wrong += "the child's own event does not work\n";
        }
        return wrong;
    });
    EXPECT_EQ(report, "");
    // The parent's handles are as they were.
    for (const auto& row : rows) {
        if (row.handle != release && std::string(row.name) != "a running thread") {
            EXPECT_NE(WaitForSingleObject(row.handle, 0), WAIT_FAILED) << row.name;
        }
    }
    EXPECT_TRUE(SetEvent(release));
    EXPECT_EQ(testing_support::FinishThread(rows[5].handle), WAIT_OBJECT_0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(CloseHandle(rows[i].handle)) << rows[i].name;
}

// The parent's last handle to a named mutex is closed while one of its threads
// sleeps on it, so the object waits for that call to end; then the parent
// forks. The object and its mapping are the parent's: the child's calls must
// leave them alone (deleting it there read the mapping the child does not have).
TEST(HandlesAfterFork, AChildLeavesTheParentsDeferredObjectsAlone) {
    const std::wstring name = testing_support::UniqueName(L"DeferredAtFork");
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE owned = NewEvent();
    HANDLE letGo = NewEvent();
    std::thread owner([&] {
        EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
        SetEvent(owned);
        WaitForSingleObject(letGo, INFINITE);
        // Ends holding it, as the handle is closed by now.
    });
    ASSERT_EQ(WaitForSingleObject(owned, 10000), WAIT_OBJECT_0);
    testing_support::Sleeper sleeper(mutex, 30000);
    EXPECT_TRUE(CloseHandle(mutex));
    const std::string report = InChild([&] {
        HANDLE own = NewEvent();
        return own != nullptr && SetEvent(own) && WaitForSingleObject(own, 0) == WAIT_OBJECT_0 &&
                       CloseHandle(own)
                   ? ""
                   : "the child's own event does not work";
    });
    EXPECT_EQ(report, "");
    EXPECT_TRUE(SetEvent(letGo));
    owner.join();
    // The owner ended holding it: the sleeper's call goes on to obtain it.
    EXPECT_EQ(sleeper.Finish(), WAIT_ABANDONED);
    CloseHandle(owned);
    CloseHandle(letGo);
}

// Another thread opens and closes handles all the time while this one forks:
// the child's table, copied at any moment of that, works for the child.
TEST(HandlesAfterFork, AForkAmidOpeningAndClosingLeavesTheChildATableItCanUse) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) CloseHandle(NewEvent());
    });
    for (int i = 0; i < 30; ++i) {
        const std::string report = InChild([] {
            HANDLE own = NewEvent();
            return own != nullptr && SetEvent(own) && CloseHandle(own) ? ""
                                                                       : "the table is unusable";
        });
        EXPECT_EQ(report, "") << "fork " << i;
        if (!report.empty()) break;
    }
    stop = true;
    churn.join();
}

}  // namespace
