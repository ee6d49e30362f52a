// The namespace is private to the user: it is created closed to others, and a
// directory or file that another user could have planted or changed is refused,
// never opened, written or trusted. Each case runs a probe whose namespace lives
// under a fresh directory of the test's own, where the layer would place it
// under /dev/shm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "private_namespace.h"
#include "probe.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PrivateNamespace;
using testing_support::Probe;

constexpr uid_t kOtherUser = 65534;

class NamespaceSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        // Under TMPDIR, which the suite points into its own run's directory.
        std::string pattern = (fs::temp_directory_path() / "namespace-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        space_ = SpaceUnder(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // The namespace's place under `root`, as under /dev/shm.
    static std::string SpaceUnder(const std::string& root) {
        return root + "/named-objects-" + std::to_string(geteuid());
    }

    // A probe whose namespace is SpaceUnder(root), which it takes at its start.
    static std::unique_ptr<Probe> ProbeUnder(const std::string& root) {
        const PrivateNamespace space(SpaceUnder(root));
        return std::make_unique<Probe>();
    }

    std::string Open(const std::string& command) { return ProbeUnder(root_)->Ask(command); }

    static mode_t Mode(const std::string& path) {
        struct stat info {};
        lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    // Every regular file under the test's directory, with what it holds.
    std::map<std::string, std::string> Contents() const {
        std::map<std::string, std::string> contents;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            contents[entry.path()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return contents;
    }

    std::string root_;
    std::string space_;
};

TEST_F(NamespaceSafety, CreatesItsDirectoryAndFilesForTheUserAlone) {
    EXPECT_EQ(Open("event Plain 1 0"), "ok 0 created");
    EXPECT_EQ(Mode(space_), 0700u);
    const auto holder = ProbeUnder(root_);
    holder->Ask("event Held 1 0");
    EXPECT_EQ(Mode(space_ + "/Held"), 0600u);
}

TEST_F(NamespaceSafety, HostileNamesStayInsideTheNamespace) {
    const auto probe = ProbeUnder(root_);
    for (const char* name : {"../escape", "/tmp/absolute", "a/../../b", "..", ".lock", "%2E%2E"}) {
        EXPECT_EQ(probe->Ask(std::string("event ") + name + " 1 0").rfind("ok", 0), 0u) << name;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_EQ(entry.path().parent_path(),
                  entry.is_directory() ? fs::path(root_) : fs::path(space_))
            << entry.path();
    }
    EXPECT_EQ(probe->Ask("event .lock 1 0"), "ok 6 existed") << "the same name is the same object";
}

// Ways another user could have prepared the namespace or an object in it.
struct Tampering {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& space)> prepare;
    // What the line says is wrong, after the path it is wrong with.
    const char* reason;
};

void PrintTo(const Tampering& tampering, std::ostream* out) { *out << tampering.what; }

class RefusedNamespace : public NamespaceSafety, public ::testing::WithParamInterface<Tampering> {};

TEST_P(RefusedNamespace, IsRefusedWithAClearReason) {
    if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    GetParam().prepare(space_);
    const auto before = Contents();
    const std::string answer = Open("event Victim 1 0");
    EXPECT_EQ(answer.rfind("error 5 ", 0), 0u) << answer;
    EXPECT_NE(answer.find(root_), std::string::npos) << "the reason names the path: " << answer;
    EXPECT_NE(answer.find(GetParam().reason), std::string::npos) << answer;
    EXPECT_EQ(Contents(), before) << "a refused file is never written";
}

const Tampering kTamperings[] = {
    {"DirectoryOwnedByAnotherUser", true,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0700);
         ASSERT_EQ(chown(space.c_str(), kOtherUser, kOtherUser), 0);
     },
     " belongs to another user (uid 65534)"},
    {"DirectoryOpenToOthers", false,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0777);
     },
     " is open to other users"},
    {"DirectoryIsASymbolicLink", false,
     [](const std::string& space) {
         fs::create_directory(space + "-elsewhere");
         chmod((space + "-elsewhere").c_str(), 0700);
         fs::create_directory_symlink(space + "-elsewhere", space);
     },
     " is a symbolic link, not a directory"},
    {"DirectoryIsAFile", false, [](const std::string& space) { std::ofstream(space) << "x"; },
     " is not a directory"},
    {"ObjectFileIsASymbolicLink", false,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0700);
         std::ofstream(space + "-target") << "x";
         fs::create_symlink(space + "-target", space + "/Victim");
     },
     "/Victim is a symbolic link, not a regular file"},
    {"ObjectFileOpenToOthers", false,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0700);
         std::ofstream(space + "/Victim") << "x";
         chmod((space + "/Victim").c_str(), 0666);
     },
     "/Victim is open to other users"},
    {"ObjectFileOwnedByAnotherUser", true,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0700);
         std::ofstream(space + "/Victim") << "x";
         chmod((space + "/Victim").c_str(), 0600);
         ASSERT_EQ(chown((space + "/Victim").c_str(), kOtherUser, kOtherUser), 0);
     },
     "/Victim belongs to another user (uid 65534)"},
    // Whoever can write to a directory above it can move the namespace away
    // between two copies and give each a namespace of its own.
    {"ParentOwnedByAnotherUser", true,
     [](const std::string& space) {
         ASSERT_EQ(chown(fs::path(space).parent_path().c_str(), kOtherUser, kOtherUser), 0);
     },
     " belongs to another user (uid 65534), who could move the namespace "},
    {"ParentStickyButAnotherUsers", true,
     [](const std::string& space) {
         const std::string parent = fs::path(space).parent_path();
         ASSERT_EQ(chown(parent.c_str(), kOtherUser, kOtherUser), 0);
         chmod(parent.c_str(), 01777);
     },
     " belongs to another user (uid 65534), who could move the namespace "},
    {"ParentOpenToOthers", false,
     [](const std::string& space) { chmod(fs::path(space).parent_path().c_str(), 0777); },
     " can be written by other users, who could move the namespace "},
    {"ObjectFileHasAnotherName", false,
     [](const std::string& space) {
         fs::create_directory(space);
         chmod(space.c_str(), 0700);
         std::ofstream(space + "-elsewhere") << "keep";
         chmod((space + "-elsewhere").c_str(), 0600);
         fs::create_hard_link(space + "-elsewhere", space + "/Victim");
     },
     "/Victim has 2 names (hard links); it is not used"},
};

INSTANTIATE_TEST_SUITE_P(Tamperings, RefusedNamespace, ::testing::ValuesIn(kTamperings),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

TEST_F(NamespaceSafety, AParentReachedThroughALinkIsCheckedWhereTheLinkLeads) {
    fs::create_directories(root_ + "/open/inner");
    chmod((root_ + "/open").c_str(), 0777);
    fs::create_directory_symlink(root_ + "/open/inner", root_ + "/link");
    const auto probe = ProbeUnder(root_ + "/link");
    const std::string answer = probe->Ask("event Victim 1 0");
    EXPECT_EQ(answer.rfind("error 5 " + root_ + "/open can be written by other users", 0), 0u)
        << answer;
    EXPECT_FALSE(fs::exists(root_ + "/open/inner/named-objects-" + std::to_string(geteuid())));
}

// A link on the way to the namespace is followed only where no other user
// could replace it: in a sticky directory others add to, a link of theirs could
// be pointed elsewhere between two copies, giving each a namespace of its own.
struct LinkOnTheWay {
    const char* what;
    bool needsRoot;
    mode_t directoryMode;  // of the test's directory holding the link
    uid_t linkOwner;       // 0 for the test's own user
    const char* target;    // relative to the test's directory
    const char* answer;    // how it begins; ROOT stands for the test's directory
};

void PrintTo(const LinkOnTheWay& link, std::ostream* out) { *out << link.what; }

class LinkedNamespace : public NamespaceSafety,
                        public ::testing::WithParamInterface<LinkOnTheWay> {};

TEST_P(LinkedNamespace, IsFollowedOnlyWhereOnlyTheUserCouldHaveMadeIt) {
    const LinkOnTheWay& link = GetParam();
    if (link.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    fs::create_directories(root_ + "/real");
    chmod((root_ + "/real").c_str(), 0755);
    fs::create_directory_symlink(link.target, root_ + "/link");
    if (link.linkOwner != 0) {
        ASSERT_EQ(lchown((root_ + "/link").c_str(), link.linkOwner, link.linkOwner), 0);
    }
    chmod(root_.c_str(), link.directoryMode);
    std::string expected = link.answer;
    if (expected.find("ROOT") != std::string::npos)
        expected.replace(expected.find("ROOT"), 4, root_);
    const auto probe = ProbeUnder(root_ + "/link");
    const std::string answer = probe->Ask("event Victim 1 0");
    EXPECT_EQ(answer.rfind(expected, 0), 0u) << answer;
    const bool opened = expected.rfind("ok", 0) == 0;
    EXPECT_EQ(fs::exists(root_ + "/real/named-objects-" + std::to_string(geteuid())), opened);
}

const LinkOnTheWay kLinks[] = {
    {"AnotherUsersLinkInAStickyDirectory", true, 01777, kOtherUser, "real",
     "error 5 the link ROOT/link belongs to another user (uid 65534)"},
    {"TheUsersLinkInAStickyDirectory", true, 01777, 0, "real", "ok 0 created"},
    {"AnotherUsersLinkInAClosedDirectory", true, 0755, kOtherUser, "real", "ok 0 created"},
    {"ARelativeLinkThatClimbsBack", false, 0755, 0, "./real/../real", "ok 0 created"},
};

INSTANTIATE_TEST_SUITE_P(Links, LinkedNamespace, ::testing::ValuesIn(kLinks),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// A missing directory above the namespace that another user makes, open to
// all, while a copy starts must never end up holding the namespace: each
// directory is made and checked through the descriptor of the one above it.
TEST_F(NamespaceSafety, AParentMadeByOthersWhileStartingIsNeverUsed) {
    const std::string parent = root_ + "/missing";
    std::atomic<bool> done{false};
    const std::string made = root_ + "/made";
    std::thread other([&] {
        while (!done) {
            // Open to all from the instant it appears.
            if (mkdir(made.c_str(), 0777) == 0) chmod(made.c_str(), 0777);
            rename(made.c_str(), parent.c_str());
            rmdir(parent.c_str());
        }
    });
    for (int round = 0; round < 100; ++round) {
        const auto probe = ProbeUnder(parent);
        const std::string answer = probe->Ask("event Victim 1 0");
        EXPECT_EQ(answer.rfind("error ", 0), 0u) << "round " << round << ": " << answer;
    }
    done = true;
    other.join();
    EXPECT_FALSE(fs::exists(parent + "/named-objects-" + std::to_string(geteuid())));
}

TEST_F(NamespaceSafety, ARootOwnedStickyParentIsTrustedAsTmpIs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the parent";
    chmod(root_.c_str(), 01777);
    EXPECT_EQ(Open("event Plain 1 0"), "ok 0 created");
}

// A file under an object's name that nobody holds: what the layer itself can
// have left behind is replaced; anything else is the user's own, refused with
// the name and never written.
struct UnheldFile {
    const char* what;
    // From the file a killed holder of the semaphore left.
    std::string (*content)(const std::string& left);
    bool replaced;
};

// The header's words: its mark, the layout's version, the kind.
std::string WithWord(std::string file, std::size_t word, std::uint32_t value) {
    std::memcpy(file.data() + word * sizeof value, &value, sizeof value);
    return file;
}

std::string Unmarked(const std::string& file) { return WithWord(file, 0, 0); }

// The file of `file`'s kind and sizes as layout `version` (4 to 8) made it:
// the header, the holder records and then the state.
std::string OfAnEarlierLayout(const std::string& file, std::uint32_t version) {
    std::uint32_t holderSlots = 0;
    std::uint32_t dataSize = 0;
    std::memcpy(&holderSlots, file.data() + 4 * sizeof holderSlots, sizeof holderSlots);
    std::memcpy(&dataSize, file.data() + 5 * sizeof dataSize, sizeof dataSize);
    const std::size_t records = (holderSlots * sizeof(pid_t) + 63) / 64 * 64;
    std::string earlier(64 + records + dataSize, '\0');
    earlier.replace(0, 24, WithWord(file.substr(0, 24), 1, version));
    return earlier;
}

const UnheldFile kUnheldFiles[] = {
    {"Empty", [](const std::string&) { return std::string(); }, true},
    {"AsAKilledHolderLeftIt", [](const std::string& left) { return left; }, true},
    // An initialiser that died after writing the header (24 bytes) but its
    // mark, before or after sizing the file.
    {"HeaderWithoutItsMark", [](const std::string& left) { return Unmarked(left.substr(0, 24)); },
     true},
    {"SizedWithoutItsMark", [](const std::string& left) { return Unmarked(left); }, true},
    {"ShortText", [](const std::string&) { return std::string("abc"); }, false},
    {"UsersNotes", [](const std::string&) { return std::string("my notes\n"); }, false},
    {"Bytes0xff", [](const std::string&) { return std::string(8192, '\xff'); }, false},
    // No initialiser leaves a file sized with no header in it.
    {"ZeroesOfTheObjectsSize",
     [](const std::string& left) { return std::string(left.size(), '\0'); }, false},
    {"HeaderWithoutItsMarkAtAnotherSize",
     [](const std::string& left) { return Unmarked(left.substr(0, 100)); }, false},
    // The layouts before this one sized each file to its kind too.
    {"OfTheLayoutBefore", [](const std::string& left) { return OfAnEarlierLayout(left, 8); }, true},
    {"OfTheLayoutBeforeThat", [](const std::string& left) { return OfAnEarlierLayout(left, 4); },
     true},
    // A marked file is complete: exactly the size its layout gives its kind.
    {"MarkedAtAnotherSize",
     [](const std::string& left) { return left + std::string(100 * 1024, 'x'); }, false},
    {"MarkedButCutShort", [](const std::string& left) { return left.substr(0, 100); }, false},
    {"MarkedOfAnUnknownLayout", [](const std::string& left) { return WithWord(left, 1, 99); },
     false},
    {"MarkedOfAnUnknownKind", [](const std::string& left) { return WithWord(left, 2, 9); }, false},
    {"OfAnEarlierLayoutAtAnotherSize", [](const std::string& left) { return WithWord(left, 1, 3); },
     false},
};

void PrintTo(const UnheldFile& file, std::ostream* out) { *out << file.what; }

class UnheldFiles : public NamespaceSafety, public ::testing::WithParamInterface<UnheldFile> {
  protected:
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_P(UnheldFiles, AreReplacedOnlyWhenTheLayerCouldHaveLeftThem) {
    const std::string file = space_ + "/Victim";
    {
        const auto holder = ProbeUnder(root_);
        ASSERT_EQ(holder->Ask("semaphore Victim 2 2"), "ok 0 created");
        ASSERT_EQ(holder->Ask("wait 0 0"), "object_0");
        holder->Kill();
    }
    const std::string content = GetParam().content(Read(file));
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << content; }
    const auto probe = ProbeUnder(root_);
    const std::string answer = probe->Ask("semaphore Victim 2 2");
    if (GetParam().replaced) {
        EXPECT_EQ(answer, "ok 0 created");
        EXPECT_EQ(probe->Ask("wait 0 0"), "object_0");
        EXPECT_EQ(probe->Ask("wait 0 0"), "object_0");
        EXPECT_EQ(probe->Ask("wait 0 0"), "timeout");
    } else {
        EXPECT_EQ(answer, "error 6 " + file + " is not an object of this system");
        EXPECT_EQ(Read(file), content) << "the user's own file was written";
        EXPECT_EQ(Mode(file), 0600u);
    }
}

INSTANTIATE_TEST_SUITE_P(Contents, UnheldFiles, ::testing::ValuesIn(kUnheldFiles),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

}  // namespace
