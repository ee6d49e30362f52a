// The life of a named object's file: creating, opening and last closing it
// between processes that may be stopped or killed at any step, where the
// namespace lies, the end of a process, fork and exec, and the descriptors the
// layer keeps. Each test has a namespace directory of its own, which the
// processes it starts find through SYNC_DEMOS_NAMESPACE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "holder_numbers.h"
#include "linux/internal/error_detail.h"
#include "linux/internal/object_namespace.h"
#include "linux/internal/object_state.h"
#include "platform.h"
#include "private_namespace.h"
#include "probe.h"
#include "probe_commands.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildOutcome;
using testing_support::ParseFork;
using testing_support::PrivateNamespace;
using testing_support::Probe;
using Clock = std::chrono::steady_clock;

// The layer inside this test process opens its namespace, the one main gives
// the process, before any test points SYNC_DEMOS_NAMESPACE elsewhere for the
// processes it starts (the layer opens it once per process).
class LayerNamespace : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_NE(linux_layer::NamespaceDirectory(), -1) << linux_layer::LastErrorDetail();
    }
};
const auto* const g_layerNamespace = ::testing::AddGlobalTestEnvironment(new LayerNamespace);

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// Holds a record lock on an object's file through an open of its own, as
// another process would.
class FileLock {
  public:
    FileLock(const std::string& path, short type, off_t start, off_t length)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_NE(fd_, -1) << path;
        Lock(type, start, length);
    }
    ~FileLock() { close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    void Lock(short type, off_t start, off_t length) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        EXPECT_EQ(fcntl(fd_, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    }

  private:
    int fd_;
};

class RegionLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        space_ = namespace_.Path();
        root_ = fs::path(space_).parent_path();
    }

    std::string Path(const std::string& name) const { return space_ + "/" + name; }

    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        if (!fs::exists(space_)) return entries;
        for (const auto& entry : fs::directory_iterator(space_)) {
            entries.push_back(entry.path().filename());
        }
        return entries;
    }

    void MakeSpace() const {
        fs::create_directory(space_);
        chmod(space_.c_str(), 0700);
    }

    const PrivateNamespace namespace_;
    std::string root_;  // the directory the namespace lies in, the test's own
    std::string space_;
};

// --- Opening and closing between processes -------------------------------

// A process stopped while it holds the write lock (creating or removing the
// object) holds up only openers of that name, and only for seconds.
TEST_F(RegionLifecycle, AProcessStoppedWhileCreatingHoldsUpOnlyItsNameAndOnlyForSeconds) {
    MakeSpace();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t stopped = fork();
    if (stopped == 0) {
        // Out of this test's group, so that the group's being orphaned never
        // ends the stopped child (see child_process.cpp).
        setpgid(0, 0);
        // The whole file, so the holding byte too, as an initialiser has it.
        FileLock lock(Path("Held"), F_WRLCK, 0, 0);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        raise(SIGSTOP);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
    ASSERT_TRUE(WIFSTOPPED(status));

    Probe probe;
    EXPECT_EQ(probe.Ask("semaphore Other 1 1", std::chrono::seconds(2)), "ok 0 created");
    EXPECT_EQ(probe.Ask("close 0", std::chrono::seconds(2)), "ok");
    const auto begin = Clock::now();
    const std::string answer = probe.Ask("event Held 1 0");
    const auto waited = Clock::now() - begin;
    EXPECT_TRUE(StartsWith(answer, "error 1460 ")) << answer;
    EXPECT_NE(answer.find(Path("Held")), std::string::npos) << answer;
    EXPECT_NE(answer.find("may be stopped"), std::string::npos) << answer;
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_LT(waited, std::chrono::seconds(25));

    kill(stopped, SIGKILL);
    waitpid(stopped, &status, 0);
    EXPECT_EQ(probe.Ask("event Held 1 0"), "ok 1 created") << "its end frees the name";
}

TEST_F(RegionLifecycle, AStoppedHolderHoldsUpNobody) {
    Probe holder, other;
    EXPECT_EQ(holder.Ask("semaphore Stopped 2 2"), "ok 0 created");
    holder.Signal(SIGSTOP);
    EXPECT_EQ(other.Ask("semaphore Stopped 2 2", std::chrono::seconds(2)), "ok 0 existed");
    EXPECT_EQ(other.Ask("close 0", std::chrono::seconds(2)), "ok");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Stopped"}) << "the stopped holder keeps it";
    holder.Signal(SIGCONT);
    EXPECT_EQ(holder.Ask("wait 0 0"), "object_0");
}

// Processes opening and closing one name as fast as they can: with a holder
// throughout, every open finds its object as it was (never reinitialised,
// never removed); without one, every open succeeds, and the last close removes
// the file.
TEST_F(RegionLifecycle, OpensAndClosesRacingOnOneNameKeepTheObjectWhileItIsHeld) {
    for (const bool held : {true, false}) {
        Probe holder;
        if (held) {
            ASSERT_EQ(holder.Ask("event Churn 1 0"), "ok 0 created");
            ASSERT_EQ(holder.Ask("set 0"), "ok");
        }
        constexpr int kOpens = 300;
        std::vector<std::unique_ptr<Probe>> churners;
        for (int i = 0; i < 4; ++i) churners.push_back(std::make_unique<Probe>());
        std::vector<std::future<std::string>> answers;
        for (auto& churner : churners) {
            answers.push_back(std::async(std::launch::async, [&churner] {
                return churner->Ask("churn Churn " + std::to_string(kOpens),
                                    std::chrono::seconds(120));
            }));
        }
        for (auto& answer : answers) {
            const std::string text = answer.get();
            if (held) {
                EXPECT_EQ(text, "ok 0 " + std::to_string(kOpens)) << "held";
            } else {
                EXPECT_TRUE(StartsWith(text, "ok ")) << text;
            }
        }
        if (held) {
            EXPECT_EQ(holder.Ask("close 0"), "ok");
        }
        EXPECT_TRUE(Entries().empty()) << "held " << held;
    }
}

// What a file left in the namespace without holders comes to.
TEST_F(RegionLifecycle, AFileLeftWithoutHoldersIsReplacedButAHeldOneIsNeverRewritten) {
    MakeSpace();
    {
        // Created with nothing written: an opener died before it initialised it.
        std::ofstream(Path("Orphan"), std::ios::binary);
        chmod(Path("Orphan").c_str(), 0600);
        Probe probe;
        EXPECT_EQ(probe.Ask("event Orphan 1 1"), "ok 0 created");
        EXPECT_EQ(probe.Ask("wait 0 0"), "object_0");
    }
    {
        std::ofstream(Path("Scribbled"), std::ios::binary) << "not an object";
        chmod(Path("Scribbled").c_str(), 0600);
        // Someone holds it, so it is not this opener's to replace.
        FileLock holder(Path("Scribbled"), F_RDLCK, linux_layer::kHoldingLockOffset, 1);
        Probe probe;
        const std::string answer = probe.Ask("event Scribbled 1 0");
        EXPECT_TRUE(StartsWith(answer, "error 6 ")) << answer;
        EXPECT_NE(answer.find("is not an object of this system"), std::string::npos) << answer;
        std::ifstream in(Path("Scribbled"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not an object");
    }
    {
        // Complete, its holder killed: a new file takes its place, so what a
        // process still maps of the old one (as a mutex's last close keeps it
        // while another thread owns the mutex) is never written afresh.
        Probe holder;
        ASSERT_EQ(holder.Ask("event Complete 1 1"), "ok 0 created");
        const int fd = open(Path("Complete").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1);
        struct stat kept {};
        ASSERT_EQ(fstat(fd, &kept), 0);
        const auto size = static_cast<std::size_t>(kept.st_size);
        void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(mapping, MAP_FAILED);
        const std::string before(static_cast<const char*>(mapping), size);
        holder.Kill();
        Probe opener;
        EXPECT_EQ(opener.Ask("event Complete 1 0"), "ok 0 created");
        EXPECT_EQ(opener.Ask("wait 0 0"), "timeout") << "a fresh object";
        EXPECT_EQ(std::memcmp(mapping, before.data(), size), 0) << "the mapped file was rewritten";
        struct stat named {};
        ASSERT_EQ(stat(Path("Complete").c_str(), &named), 0);
        EXPECT_NE(named.st_ino, kept.st_ino);
        munmap(mapping, size);
    }
}

// A file under the name that is not the user's own is refused untouched at
// once, whatever locks others hold on it: the check comes after the first
// lock attempt, so a held write lock must not turn it into a wait of seconds
// and a timeout.
TEST_F(RegionLifecycle, AFileOpenToOthersIsRefusedAtOnceWhateverLockItCarries) {
    MakeSpace();
    const struct {
        const char* what;
        short lock;
    } rows[] = {{"no lock", F_UNLCK}, {"a read lock", F_RDLCK}, {"a write lock", F_WRLCK}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = Path(std::string("Open") + std::to_string(row.lock));
        std::ofstream(path, std::ios::binary) << "the user's";
        chmod(path.c_str(), 0666);
        std::unique_ptr<FileLock> other;
        if (row.lock != F_UNLCK) {
            other = std::make_unique<FileLock>(path, row.lock, linux_layer::kHoldingLockOffset, 1);
        }
        Probe probe;
        const std::string answer =
            probe.Ask("event " + fs::path(path).filename().string() + " 1 0");
        EXPECT_TRUE(StartsWith(answer, "error 5 ")) << answer;
        EXPECT_NE(answer.find("is open to other users"), std::string::npos) << answer;
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's");
    }
}

// The space a kind's file takes in the namespace (what tmpfs gives it).
off_t AllocatedBytes(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_blocks * 512;
}

TEST_F(RegionLifecycle, AnEventOrAMutexTakesOnePageAndAnEarlierLayoutsFileIsReplaced) {
    MakeSpace();
    {
        // A complete file of the layout before this one (24 KiB, version 3),
        // left without holders: replaced, not refused and not joined.
        std::string earlier(24 * 1024, '\0');
        const std::uint32_t header[] = {0x4E4F424A, 3, 1, 0};
        std::memcpy(earlier.data(), header, sizeof header);
        std::ofstream(Path("Earlier"), std::ios::binary) << earlier;
        chmod(Path("Earlier").c_str(), 0600);
    }
    Probe probe;
    EXPECT_EQ(probe.Ask("event Earlier 1 1"), "ok 0 created");
    EXPECT_EQ(probe.Ask("wait 0 0"), "object_0");
    EXPECT_LE(AllocatedBytes(Path("Earlier")), 4096);
    EXPECT_EQ(probe.Ask("mutex Mutex 0"), "ok 1 created");
    EXPECT_LE(AllocatedBytes(Path("Mutex")), 4096);
    // A second opener of the smaller files finds them complete.
    Probe other;
    EXPECT_EQ(other.Ask("event Earlier 1 0"), "ok 0 existed");
    EXPECT_EQ(other.Ask("mutex Mutex 0"), "ok 1 existed");
}

// A semaphore's file holds its tokens up to the creator's maximum: another
// process opening it with a larger or a smaller maximum of its own uses the
// creator's, all of its units and none beyond them.
TEST_F(RegionLifecycle, ASemaphoreOpenedWithAnotherMaximumIsTheCreatorsWhateverItsSize) {
    const struct {
        const char* creator;
        const char* opener;
        std::vector<std::pair<std::string, std::string>> asked;  // of the opener
    } rows[] = {
        {"semaphore Wider 0 1024",
         "semaphore Wider 1 1",
         {{"post 0 1024", "ok"},
          {"post 0 1", "error 298 the semaphore is already at its maximum count"},
          {"wait 0 0", "object_0"}}},
        {"semaphore Narrower 1 1",
         "semaphore Narrower 1024 1024",
         {{"post 0 1", "error 298 the semaphore is already at its maximum count"},
          {"wait 0 0", "object_0"},
          {"wait 0 0", "timeout"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.creator);
        Probe creator, opener;
        ASSERT_EQ(creator.Ask(row.creator), "ok 0 created");
        ASSERT_EQ(opener.Ask(row.opener), "ok 0 existed");
        for (const auto& [command, answer] : row.asked) EXPECT_EQ(opener.Ask(command), answer);
    }
}

// A namespace that fills up refuses the object that does not fit at its
// create, with the reason, and the objects made before it stay usable; so
// does the open of a semaphore whose holder number needs a page more, and
// the semaphore stays whole for its holders and for an open that needs none.
TEST_F(RegionLifecycle, AFullFileSystemRefusesTheObjectAtItsCreateOrTheOpenThatNeedsAPage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    if (mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    const std::unique_ptr<const char, int (*)(const char*)> unmount(root_.c_str(), umount);
    MakeSpace();
    Probe probe;
    ASSERT_EQ(probe.Ask("semaphore Units 1 1"), "ok 0 created");
    std::string answer;
    int made = 0;
    for (; made < 8; ++made) {
        answer = probe.Ask("event Page" + std::to_string(made) + " 1 1");
        if (!StartsWith(answer, "ok ")) break;
    }
    EXPECT_GE(made, 1);
    EXPECT_LT(made, 8) << "the file system never filled";
    EXPECT_NE(answer.find("No space left on device"), std::string::npos) << answer;
    const std::string late = probe.Ask("semaphore Late 1 1");
    EXPECT_TRUE(StartsWith(late, "error 112 ")) << late;
    EXPECT_NE(late.find("No space left on device"), std::string::npos) << late;
    // Every number but the last is taken: its record lies past the first page.
    testing_support::HolderNumbers others(Path("Units"), linux_layer::kMaxHolders - 1);
    Probe opener;
    const std::string refused = opener.Ask("semaphore Units 1 1");
    EXPECT_TRUE(StartsWith(refused, "error 112 ")) << refused;
    EXPECT_NE(refused.find("cannot make room for a holder's record in " + Path("Units") +
                           ": No space left on device"),
              std::string::npos)
        << refused;
    EXPECT_EQ(probe.Ask("wait 0 0"), "object_0");
    others.Free(1);
    EXPECT_EQ(opener.Ask("semaphore Units 1 1"), "ok 0 existed");
    EXPECT_EQ(opener.Ask("wait 0 0"), "timeout");
    EXPECT_EQ(probe.Ask("post 0 1"), "ok");
    EXPECT_EQ(opener.Ask("wait 0 0"), "object_0");
    probe.Quit();
}

// --- Holder numbers, validation and undoing an initialisation ------------

struct Counted {
    std::uint32_t size;
    std::uint32_t values[8];
};

int g_initialised = 0;
int g_undone = 0;

void Initialise(Counted& state) {
    state.size = 3;
    ++g_initialised;
}
bool SizeFits(const Counted& state) { return state.size <= 8; }
void Undo(Counted&) { ++g_undone; }
bool Release(Counted&, int, const linux_layer::Deadline&) { return true; }

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string LayerPath(const std::string& name) { return linux_layer::NamespacePath() + "/" + name; }

TEST(RegionStateChecks, AnExistingStateThatFailsItsCheckIsRefusedNotUsed) {
    struct Case {
        const char* name;
        std::uint32_t size;
        bool accepted;
    };
    for (const Case c : {Case{"StateSound", 3, true}, Case{"StateOversized", 1000, false}}) {
        const std::wstring name = Wide(c.name + std::to_string(getpid()));
        bool existed = true;
        auto creator = std::make_unique<linux_layer::ObjectState<Counted>>();
        ASSERT_TRUE(creator->Open(name.c_str(), linux_layer::ObjectKind::kEvent, Initialise,
                                  nullptr, existed, SizeFits))
            << linux_layer::LastErrorDetail();
        EXPECT_FALSE(existed);
        // Another process keeps the object while this one closes and opens it
        // again, and one of the user's writes the size meanwhile (the state of
        // a kind without holder records starts past the header's 64 bytes).
        const std::string file = LayerPath(c.name + std::to_string(getpid()));
        FileLock other(file, F_RDLCK, linux_layer::kHoldingLockOffset, 1);
        creator.reset();
        {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(64);
            out.write(reinterpret_cast<const char*>(&c.size), sizeof c.size);
        }
        linux_layer::ObjectState<Counted> opener;
        EXPECT_EQ(opener.Open(name.c_str(), linux_layer::ObjectKind::kEvent, Initialise, nullptr,
                              existed, SizeFits),
                  c.accepted)
            << c.name;
        if (c.accepted) {
            EXPECT_TRUE(existed);
            EXPECT_EQ(opener.Get().size, 3u);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            EXPECT_NE(linux_layer::LastErrorDetail().find("is not an object of this system"),
                      std::string::npos)
                << linux_layer::LastErrorDetail();
        }
    }
}

// With every holder number taken (by another open of the file, as 4096 other
// processes would), a creator is refused and its initialisation undone; a
// number given back is found.
TEST(RegionStateChecks, PastTheLastHolderNumberTheOpenFailsAndItsInitialisationIsUndone) {
    const std::string fileName = "Holders" + std::to_string(getpid());
    FileLock others(LayerPath(fileName), F_WRLCK, linux_layer::kHolderLockOffset,
                    linux_layer::kMaxHolders);
    g_initialised = g_undone = 0;
    bool existed = true;
    {
        linux_layer::ObjectState<Counted> state;
        EXPECT_FALSE(state.Open(Wide(fileName).c_str(), linux_layer::ObjectKind::kSemaphore,
                                Initialise, Release, existed, SizeFits, Undo));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_NE(linux_layer::LastErrorDetail().find("4096 processes already hold"),
                  std::string::npos)
            << linux_layer::LastErrorDetail();
        EXPECT_EQ(g_initialised, 1);
        EXPECT_EQ(g_undone, 1);
    }
    // Holders of the other numbers hold the object too, which the refused
    // creator left complete; one of them lets go of its number.
    others.Lock(F_RDLCK, linux_layer::kHoldingLockOffset, 1);
    others.Lock(F_UNLCK, linux_layer::kHolderLockOffset + 4000, 1);
    linux_layer::ObjectState<Counted> state;
    ASSERT_TRUE(state.Open(Wide(fileName).c_str(), linux_layer::ObjectKind::kSemaphore, Initialise,
                           Release, existed, SizeFits, Undo))
        << linux_layer::LastErrorDetail();
    EXPECT_EQ(state.Holder(), 4000);
    EXPECT_EQ(g_undone, 1);
}

// Threads of one process opening one name at once: one creates the object,
// the others wait for its region and share it; when the first open is
// refused, each of the others tries in its turn, and none is left waiting.
TEST(RegionStateChecks, ThreadsOpeningOneNameAtOnceShareOneOpenOrAreEachRefused) {
    constexpr int kThreads = 8;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "fresh");
        const std::string fileName = (refused ? "Refused" : "Shared") + std::to_string(getpid());
        if (refused) {
            // Open to other users, as no object's file may be.
            std::ofstream(LayerPath(fileName)) << "not an object";
            ASSERT_EQ(chmod(LayerPath(fileName).c_str(), 0644), 0);
        }
        std::atomic<int> ready{0};
        std::vector<std::future<std::pair<HANDLE, DWORD>>> opens;
        for (int i = 0; i < kThreads; ++i) {
            opens.push_back(std::async(std::launch::async, [&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Wide(fileName).c_str());
                return std::make_pair(event, GetLastError());
            }));
        }
        std::vector<HANDLE> handles;
        int creators = 0;
        for (auto& open : opens) {
            const auto [handle, error] = open.get();
            if (refused) {
                EXPECT_EQ(handle, nullptr);
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
                continue;
            }
            ASSERT_NE(handle, nullptr) << error;
            handles.push_back(handle);
            creators += error == ERROR_SUCCESS;
        }
        if (refused) continue;
        EXPECT_EQ(creators, 1);
        EXPECT_TRUE(SetEvent(handles.front()));
        for (HANDLE handle : handles) {
            EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << "one event";
            EXPECT_TRUE(CloseHandle(handle));
        }
    }
}

// Children made by fork that each hold the semaphore `name` (and a holder
// number of their own) until the object goes out of scope.
class SemaphoreHolders {
  public:
    SemaphoreHolders(const std::wstring& name, int count) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go_), 0);
        for (int started = 0; started < count; ++started) {
            const pid_t child = fork();
            if (child == 0) {
                close(ready[0]);
                close(go_[1]);
                HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, name.c_str());
                const char opened = semaphore != nullptr ? 'y' : 'n';
                char go = 0;
                if (write(ready[1], &opened, 1) != 1 || read(go_[0], &go, 1) < 0) _exit(1);
                if (semaphore != nullptr) CloseHandle(semaphore);
                _exit(0);
            }
            EXPECT_GT(child, 0);
            if (child > 0) children_.push_back(child);
        }
        close(ready[1]);
        close(go_[0]);
        // Each child writes once, and keeps its end open until it ends.
        char opened = 0;
        for (std::size_t told = 0; told < children_.size() && read(ready[0], &opened, 1) == 1;
             ++told) {
            opened_ += opened == 'y';
        }
        close(ready[0]);
    }
    ~SemaphoreHolders() {
        close(go_[1]);
        for (const pid_t child : children_) waitpid(child, nullptr, 0);
    }
    SemaphoreHolders(const SemaphoreHolders&) = delete;
    SemaphoreHolders& operator=(const SemaphoreHolders&) = delete;

    int Opened() const { return opened_; }

  private:
    int go_[2] = {-1, -1};
    std::vector<pid_t> children_;
    int opened_ = 0;
};

// A semaphore's file takes one page of the namespace with up to 500 holders;
// a holder whose number's record lies past that page takes one page more.
TEST(RegionStateChecks, ASemaphoreTakesOnePageWithHundredsOfHoldersAndOneMorePastIt) {
    const struct {
        const char* name;
        int holders;
        bool lowerNumbersTaken;  // all but the last, as that many others would
        off_t allocated;
    } rows[] = {
        {"OneHolder", 1, false, 4096},
        {"FiveHundred", 500, false, 4096},
        {"PastThePage", 1, true, 8192},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fileName = row.name + std::to_string(getpid());
        std::unique_ptr<testing_support::HolderNumbers> others;
        if (row.lowerNumbersTaken) {
            others = std::make_unique<testing_support::HolderNumbers>(LayerPath(fileName),
                                                                      linux_layer::kMaxHolders - 1);
        }
        const SemaphoreHolders holders(Wide(fileName), row.holders);
        ASSERT_EQ(holders.Opened(), row.holders);
        const off_t allocated = AllocatedBytes(LayerPath(fileName));
        EXPECT_LE(allocated, row.allocated);
        EXPECT_GT(allocated, row.allocated - 4096);
    }
}

// --- Where the namespace lies --------------------------------------------

struct Placement {
    const char* what;
    // Makes what the case needs under `root`; returns the variable's value.
    std::string (*prepare)(const std::string& root);
    const char* answer;  // how the answer starts
    const char* detail;  // what it says, when refused
};

void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.what; }

class NamespacePlacement : public RegionLifecycle,
                           public ::testing::WithParamInterface<Placement> {};

TEST_P(NamespacePlacement, IsTheDirectoryTheVariableNamesCheckedLikeTheDefault) {
    const PrivateNamespace placed(GetParam().prepare(root_));
    Probe probe;
    const std::string answer = probe.Ask("event Placed 1 0");
    EXPECT_TRUE(StartsWith(answer, GetParam().answer)) << answer;
    EXPECT_NE(answer.find(GetParam().detail), std::string::npos) << answer;
    if (StartsWith(answer, "ok")) {
        struct stat info {};
        ASSERT_EQ(stat((root_ + "/made/Placed").c_str(), &info), 0);
        ASSERT_EQ(stat((root_ + "/made").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

const Placement kPlacements[] = {
    {"MissingIsMadeForTheUserAlone", [](const std::string& root) { return root + "/made"; }, "ok 0",
     ""},
    {"TrailingSlashesAreTheSame", [](const std::string& root) { return root + "/made//"; }, "ok 0",
     ""},
    {"RelativeIsRefused", [](const std::string&) { return std::string("relative/space"); },
     "error 10 ", "SYNC_DEMOS_NAMESPACE is \"relative/space\", which is not an absolute path"},
    // Never the user's own, whoever the user is.
    {"RootIsRefused", [](const std::string&) { return std::string("/"); }, "error 10 ",
     "SYNC_DEMOS_NAMESPACE is \"/\", which is not a directory of the user's own"},
    {"MissingParentIsRefused", [](const std::string& root) { return root + "/no/such"; }, "error ",
     "cannot create"},
    {"OpenToOthersIsRefused",
     [](const std::string& root) {
         fs::create_directory(root + "/open");
         chmod((root + "/open").c_str(), 0770);
         return root + "/open";
     },
     "error 5 ", "is open to other users"},
    {"SymbolicLinkIsRefused",
     [](const std::string& root) {
         fs::create_directory(root + "/real");
         chmod((root + "/real").c_str(), 0700);
         fs::create_directory_symlink(root + "/real", root + "/link");
         return root + "/link";
     },
     "error 5 ", "/link is a symbolic link, not a directory"},
    // Links in /proc give no size; /proc/self/root leads to /.
    {"ReachedThroughProcIsFollowed",
     [](const std::string& root) { return "/proc/self/root" + root + "/made"; }, "ok 0", ""},
};

INSTANTIATE_TEST_SUITE_P(Placements, NamespacePlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// Seen from another user, a directory closed to all but its owner cannot even
// be examined; the error still says whose it is.
TEST_F(RegionLifecycle, ADirectoryOfAnotherUserIsReportedAsSuch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Under /tmp, which the other user may pass through, unlike the run's own directory.
    char pattern[] = "/tmp/region-theirs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const struct Removed {
        std::string root;
        ~Removed() { fs::remove_all(root); }
    } removed{pattern};
    chmod(pattern, 0755);
    const std::string space = removed.root + "/space";
    ASSERT_EQ(mkdir(space.c_str(), 0700), 0);
    const PrivateNamespace theirs(space);
    Probe probe({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string answer = probe.Ask("event Theirs 1 0");
    EXPECT_TRUE(StartsWith(answer, "error 5 ")) << answer;
    EXPECT_NE(answer.find(space + " belongs to another user (uid 0)"), std::string::npos) << answer;
}

// --- The end of a process ---------------------------------------------------

TEST_F(RegionLifecycle, AProgramThatNeverClosesItsHandlesLeavesNoFiles) {
    const ChildOutcome outcome =
        testing_support::RunToEnd(testing_support::Program("event_signal_demo"));
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_TRUE(fs::exists(space_));
    EXPECT_TRUE(Entries().empty());
}

TEST_F(RegionLifecycle, AnExitWithHandlesOpenLetsGoOfThemAsTheirCloseWould) {
    Probe staying, leaving;
    EXPECT_EQ(staying.Ask("event Shared 1 0"), "ok 0 created");
    EXPECT_EQ(leaving.Ask("event Shared 1 0"), "ok 0 existed");
    EXPECT_EQ(leaving.Ask("event Own 1 0"), "ok 1 created");
    EXPECT_EQ(leaving.Ask("mutex OwnMutex 1"), "ok 2 created");
    EXPECT_EQ(leaving.Ask("semaphore OwnSemaphore 2 2"), "ok 3 created");
    EXPECT_EQ(leaving.Ask("exit"), "exiting");
    EXPECT_EQ(leaving.Quit().exitStatus, 0);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Shared"}) << "the other holder keeps its own";
    EXPECT_EQ(staying.Ask("exit"), "exiting");
    staying.Quit();
    EXPECT_TRUE(Entries().empty());
}

// A global destructor that still works a handle at exit (here a semaphore's
// unit, given back and then closed) runs before the layer lets go.
TEST_F(RegionLifecycle, GlobalDestructorsCloseTheirHandlesBeforeTheLayerLetsGo) {
    Probe probe;
    EXPECT_EQ(probe.Ask("semaphore Destructed 1 1"), "ok 0 created");
    EXPECT_EQ(probe.Ask("wait 0 0"), "object_0");
    EXPECT_EQ(probe.Ask("release-at-exit 0"), "ok");
    EXPECT_EQ(probe.Ask("exit"), "exiting");
    const ChildOutcome outcome = probe.Quit();
    EXPECT_EQ(outcome.out.substr(outcome.out.find("exiting")), "exiting\nat exit: ok\n");
    EXPECT_TRUE(Entries().empty());
}

// --- fork and exec ----------------------------------------------------------

// Whatever a child does with what it inherited, the parent's object stays
// whole: a third process still finds it, in the state the parent left.
TEST_F(RegionLifecycle, AForkedChildHoldsNothingOfItsParents) {
    struct Case {
        const char* child;
        std::vector<std::string> answers;
    };
    for (const Case& c : {
             Case{"", {"exit 0"}},
             Case{"close 0", {"ok", "exit 0"}},
             Case{"event Forked 1 0; wait 2 0; close 2; close 0",
                  {"ok 2 existed", "object_0", "ok", "ok", "exit 0"}},
             Case{"semaphore ForkedCount 1 1; wait 2 0", {"ok 2 existed", "timeout", "exit 0"}},
         }) {
        Probe parent, third;
        ASSERT_EQ(parent.Ask("event Forked 1 0"), "ok 0 created");
        ASSERT_EQ(parent.Ask("semaphore ForkedCount 1 1"), "ok 1 created");
        ASSERT_EQ(parent.Ask("wait 1 0"), "object_0");
        ASSERT_EQ(parent.Ask("set 0"), "ok");
        EXPECT_EQ(ParseFork(parent.Ask(std::string("fork ") + c.child)).answers, c.answers)
            << c.child;
        EXPECT_EQ(third.Ask("event Forked 1 0"), "ok 0 existed") << c.child;
        EXPECT_EQ(third.Ask("wait 0 0"), "object_0") << c.child;
        EXPECT_EQ(third.Ask("semaphore ForkedCount 1 1"), "ok 1 existed") << c.child;
        EXPECT_EQ(third.Ask("wait 1 0"), "timeout") << "the parent's unit is still its own";
        EXPECT_EQ(parent.Ask("post 1 1"), "ok") << c.child;
        EXPECT_EQ(third.Ask("wait 1 0"), "object_0") << c.child;
        parent.Quit();
        third.Quit();
        EXPECT_TRUE(Entries().empty()) << c.child;
    }
}

// A child that reopens a name is a holder of its own: its unit is its own, and
// it comes back when the child ends.
TEST_F(RegionLifecycle, AForkedChildThatReopensANameHoldsItOnItsOwn) {
    Probe parent;
    ASSERT_EQ(parent.Ask("semaphore Reopened 1 1"), "ok 0 created");
    EXPECT_EQ(ParseFork(parent.Ask("fork semaphore Reopened 1 1; wait 1 0")).answers,
              (std::vector<std::string>{"ok 1 existed", "object_0", "exit 0"}));
    EXPECT_EQ(parent.Ask("wait 0 0"), "object_0") << "the child's unit came back at its end";
}

std::vector<std::string> DescriptorTargets(pid_t pid) {
    std::vector<std::string> targets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        targets.push_back(fs::read_symlink(entry.path(), error).string());
    }
    return targets;
}

TEST_F(RegionLifecycle, AProgramStartedByForkAndExecInheritsNoDescriptorOfTheLayer) {
    Probe parent;
    ASSERT_EQ(parent.Ask("semaphore Executed 1 1"), "ok 0 created");
    ASSERT_EQ(parent.Ask("event ExecutedEvent 1 0"), "ok 1 created");
    const std::string answer = parent.Ask("fork exec /bin/sleep 60");
    const pid_t child = ParseFork(answer).child;
    ASSERT_NE(child, 0) << answer;
    EXPECT_EQ(ParseFork(answer).answers, std::vector<std::string>{"exec"}) << answer;
    // Its image is replaced once /proc shows the new program.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe") !=
                                   fs::path("/usr/bin/sleep");
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& target : DescriptorTargets(child)) {
        EXPECT_EQ(target.find(space_), std::string::npos) << target;
    }
    kill(child, SIGKILL);
}

// --- Standard descriptors ---------------------------------------------------

// Started with standard input, output and error closed, the layer's own
// descriptors stay above them, so those stay closed for the program to see.
TEST_F(RegionLifecycle, WithTheStandardDescriptorsClosedTheLayerTakesNoneOfThem) {
    const pid_t child = fork();
    if (child == 0) {
        for (int fd = 0; fd <= 2; ++fd) close(fd);
        const bool opened = CreateEventW(nullptr, TRUE, FALSE, L"Closed0") != nullptr &&
                            CreateSemaphoreW(nullptr, 1, 1, L"Closed1") != nullptr &&
                            CreateMutexW(nullptr, FALSE, L"Closed2") != nullptr;
        bool standardClosed = true;
        for (int fd = 0; fd <= 2; ++fd) standardClosed &= fcntl(fd, F_GETFD) == -1;
        _exit(!opened ? 2 : !standardClosed ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: an object was not opened; 3: a standard descriptor was taken";
}

TEST_F(RegionLifecycle, AProgramStartedWithoutStandardInputAndOutputStillLeavesNoFiles) {
    const ChildOutcome outcome = testing_support::RunToEnd(
        "/bin/sh", {"-c", "exec \"$0\" <&- >&-", testing_support::Program("event_signal_demo")});
    EXPECT_EQ(outcome.exitStatus, 3) << "its output had nowhere to go: " << outcome.err;
    EXPECT_TRUE(Entries().empty());
}

}  // namespace
