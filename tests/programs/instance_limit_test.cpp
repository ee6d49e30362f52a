// The two instance-limit programs, run as several copies at once: how many
// copies capture, how the others are refused, how a capture comes back when
// its copy ends or is killed, and the terminal a copy leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "linux/internal/shared_region.h"
#include "programs.h"
#include "pseudo_terminal.h"

namespace {

using testing_support::ChildOutcome;
using testing_support::ChildProcess;
using testing_support::Ending;
using testing_support::Program;
using testing_support::PseudoTerminal;

constexpr char kCaptured[] = "Captured the lock, press a key to exit\n";
constexpr auto kTimeout = std::chrono::seconds(10);

struct Variant {
    const char* name;
    const char* program;
    const char* refusal;
    // How many copies may hold a capture at once.
    int holders;
};

const Variant kMutex{"Mutex", "mutex_instance_demo",
                     "Another instance of the same application is running.\n", 1};
const Variant kSemaphore{
    "Semaphore", "semaphore_instance_demo",
    "You have reached running the maximum number of instances of this application.\n", 3};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

using Copies = std::vector<std::unique_ptr<ChildProcess>>;

class InstanceLimit : public testing::TestWithParam<Variant> {
  protected:
    std::string Path() const { return Program(GetParam().program); }

    // A copy that captures and then waits, its standard input a pipe.
    std::unique_ptr<ChildProcess> StartHolder() {
        auto copy = std::make_unique<ChildProcess>(Path());
        EXPECT_EQ(copy->NextLine(kTimeout) + "\n", kCaptured) << copy->Finish(kTimeout).err;
        return copy;
    }

    Copies StartHolders(int count) {
        Copies copies;
        for (int i = 0; i < count; ++i) copies.push_back(StartHolder());
        return copies;
    }

    // Runs a copy whose standard input stays open, so that only a refused copy
    // ends by itself, and checks that it was refused.
    ChildOutcome ExpectRefused() {
        ChildProcess copy(Path());
        const ChildOutcome outcome = copy.Finish(kTimeout);
        EXPECT_EQ(outcome.out, GetParam().refusal);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }

    static void EndWithKey(ChildProcess& holder) {
        holder.WriteInput("x");
        const ChildOutcome outcome = holder.Finish(kTimeout);
        EXPECT_EQ(outcome.out, kCaptured);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
    }

    static void EndAll(Copies& copies) {
        for (auto& copy : copies) EndWithKey(*copy);
    }
};

TEST_P(InstanceLimit, ALoneCopyWithoutATerminalEndsOnOneByteOrAtTheEndOfInput) {
    const struct {
        const char* name;
        const char* input;
        bool close;
    } rows[] = {{"one byte", "x", false}, {"end of input", "", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess copy(Path());
        ASSERT_EQ(copy.NextLine(kTimeout) + "\n", kCaptured);
        copy.WriteInput(row.input);
        if (row.close) copy.CloseInput();
        const ChildOutcome outcome = copy.Finish(kTimeout);
        EXPECT_EQ(outcome.out, kCaptured);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_P(InstanceLimit, ACopyBeyondTheLimitIsRefusedAfterAboutATenthOfASecond) {
    Copies holders = StartHolders(GetParam().holders);
    const ChildOutcome refused = ExpectRefused();
    ASSERT_EQ(refused.lineTimes.size(), 1u);
    // The time includes the copy's start, which sanitizer builds make slow.
    EXPECT_GE(refused.lineTimes[0], 0.095);
    EXPECT_LT(refused.lineTimes[0], 3.0);
    EndAll(holders);
}

TEST_P(InstanceLimit, AnEndedCaptureGoesToExactlyOneNewCopyAndRefusalsGiveNothingBack) {
    Copies holders = StartHolders(GetParam().holders);
    for (int i = 0; i < 3; ++i) ExpectRefused();
    EndWithKey(*holders.back());
    holders.back() = StartHolder();
    ExpectRefused();
    EndAll(holders);
}

TEST_P(InstanceLimit, AKilledCopysCaptureComesBackWhileOthersHoldOn) {
    Copies holders = StartHolders(GetParam().holders);
    holders.back()->Signal(SIGKILL);
    EXPECT_EQ(holders.back()->Finish(kTimeout).signal, SIGKILL);
    holders.back() = StartHolder();
    ExpectRefused();
    EndAll(holders);
}

INSTANTIATE_TEST_SUITE_P(Programs, InstanceLimit, testing::Values(kMutex, kSemaphore),
                         [](const testing::TestParamInfo<Variant>& row) {
                             return std::string(row.param.name);
                         });

// What the holder's own user (any of its processes) can do to an object's file.
struct Damage {
    const char* what;
    void (*apply)(const std::string& file);
    // What the holder's line says, for the mutex and for the semaphore; null
    // where the damage leaves a state the object cannot tell from a sound one.
    const char* mutexReason;
    const char* semaphoreReason;
};

// Writes `byte` over the file from `offset` to its end.
void Overwrite(const std::string& file, std::size_t offset, char byte) {
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out << std::string(size - offset, byte);
}

const Damage kDamages[] = {
    {"cut short", [](const std::string& file) { ASSERT_EQ(truncate(file.c_str(), 0), 0); },
     "its file was cut short while in use\n", "its file was cut short while in use\n"},
    {"written over", [](const std::string& file) { Overwrite(file, 0, '\xff'); },
     "its file was overwritten while in use\n",
     "its file was cut short or overwritten while in use ("},
    {"zeroed", [](const std::string& file) { Overwrite(file, 0, '\0'); },
     "its file was overwritten while in use\n", "its file was overwritten while in use\n"},
    // The header, in the first 64 bytes, still says what the object is; the
    // mutex's owner knows from its own memory that it owns it, and no
    // semaphore has a maximum of 0.
    {"state zeroed", [](const std::string& file) { Overwrite(file, 64, '\0'); },
     "its state was overwritten while in use\n", "its state was overwritten while in use\n"},
    // A maximum within the limit, but not the one whose tokens the file
    // holds (the state's second word; the mutex has no such word there).
    {"maximum raised",
     [](const std::string& file) {
         const std::uint32_t maximum = 1024;
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(68);
         out.write(reinterpret_cast<const char*>(&maximum), sizeof maximum);
     },
     nullptr, "its state was overwritten while in use\n"},
    // Every copy started since spends seconds on the file and refuses it.
    {"made longer",
     [](const std::string& file) {
         std::filesystem::resize_file(file, std::filesystem::file_size(file) + (1 << 20));
     },
     "its file was made longer while in use\n", "its file was made longer while in use\n"},
    // A copy started since finds the name free and captures a second time.
    {"removed", [](const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); },
     "its file was removed while in use\n", "its file was removed while in use\n"},
    {"moved away and copied back",
     [](const std::string& file) {
         std::filesystem::rename(file, file + "-moved");
         std::filesystem::copy_file(file + "-moved", file);
         std::filesystem::remove(file + "-moved");
     },
     "its file was removed while in use\n", "its file was removed while in use\n"},
};

TEST_P(InstanceLimit, AHolderWhoseFileIsDamagedEndsNamingTheObjectNotWithASignal) {
    const std::string file =
        std::string(getenv("SYNC_DEMOS_NAMESPACE")) + "/MyApp" + GetParam().name;
    for (const Damage& damage : kDamages) {
        const char* reason = GetParam().holders == 1 ? damage.mutexReason : damage.semaphoreReason;
        if (reason == nullptr) continue;
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer rightly reports the written-over lock itself, first.
        if (damage.apply != kDamages[0].apply) continue;
#endif
        SCOPED_TRACE(damage.what);
        const auto holder = StartHolder();
        damage.apply(file);
        holder->WriteInput("x");
        const ChildOutcome outcome = holder->Finish(kTimeout);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, 2);
        const std::string line = std::string(GetParam().program) + ": the named object in " + file +
                                 " cannot be used: " + reason;
        EXPECT_EQ(outcome.err.substr(0, line.size()), line);
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        unlink(file.c_str());
    }
}

// The semaphore records each process that holds it under a holder number, of
// which there are 4096; a copy beyond them cannot capture.
class HolderLimit : public InstanceLimit {};

TEST_P(HolderLimit, ACopyBeyondEveryHolderNumberGivesTheProgramsRefusal) {
    Copies holders = StartHolders(1);
    // This test takes every other holder number, as 4095 more copies would.
    const std::string file = std::string(getenv("SYNC_DEMOS_NAMESPACE")) + "/MyAppSemaphore";
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, -1) << file;
    int taken = 0;
    for (int holder = 0; holder < linux_layer::kMaxHolders; ++holder) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = linux_layer::kHolderLockOffset + holder;
        lock.l_len = 1;
        taken += fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }
    EXPECT_EQ(taken, linux_layer::kMaxHolders - 1);
    ExpectRefused();
    close(fd);
    EndAll(holders);
}

INSTANTIATE_TEST_SUITE_P(Programs, HolderLimit, testing::Values(kSemaphore),
                         [](const testing::TestParamInfo<Variant>& row) {
                             return std::string(row.param.name);
                         });

class InstanceLimitAtATerminal : public testing::TestWithParam<std::tuple<Variant, Ending>> {};

TEST_P(InstanceLimitAtATerminal, ACapturingCopyLeavesTheTerminalAsItWasAndItsCaptureFree) {
    const auto& [variant, ending] = GetParam();
    PseudoTerminal terminal;
    const termios before = terminal.Settings();
    ChildProcess copy(Program(variant.program), {}, terminal);
    ASSERT_EQ(copy.NextLine(kTimeout) + "\n", kCaptured) << copy.Finish(kTimeout).err;
    ASSERT_TRUE(terminal.WaitForSingleKeyMode(kTimeout));
    if (ending.typed != nullptr) terminal.Type(ending.typed);
    if (ending.sent != 0) copy.Signal(ending.sent);
    const ChildOutcome outcome = copy.Finish(kTimeout);
    // Nothing typed was echoed.
    EXPECT_EQ(outcome.out, kCaptured);
    EXPECT_EQ(outcome.exitStatus, ending.exitStatus) << outcome.err;
    EXPECT_EQ(outcome.signal, ending.signal);
    EXPECT_TRUE(testing_support::SameSettings(terminal.Settings(), before));
    EXPECT_EQ(terminal.UnreadInput(kTimeout), "");
    // However the copy ended, its capture is free for the next one.
    const ChildOutcome next = testing_support::RunToEnd(Program(variant.program), {}, kTimeout);
    EXPECT_EQ(next.out, kCaptured);
    EXPECT_EQ(next.exitStatus, 0) << next.err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, InstanceLimitAtATerminal,
    testing::Combine(testing::Values(kMutex, kSemaphore),
                     testing::Values(Ending{"Key", "x", 0, 0, 0},
                                     Ending{"ArrowKey", "\x1b[A", 0, 0, 0},
                                     Ending{"NonAsciiLetter", "\xc3\xa9", 0, 0, 0},
                                     Ending{"CtrlC", "\x03", 0, -1, SIGINT},
                                     Ending{"Terminate", nullptr, SIGTERM, -1, SIGTERM})),
    [](const testing::TestParamInfo<std::tuple<Variant, Ending>>& row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

}  // namespace
