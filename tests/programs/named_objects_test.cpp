// The view of the named objects, run as a user runs it beside copies of the
// instance programs: it shows who holds what as copies come and go, and it
// never keeps an object alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "holder_numbers.h"
#include "private_namespace.h"
#include "probe.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::Program;

// NextLine gives a line without its line end, so none stands here. Once a copy has written this it
// holds its object, and a test may look.
constexpr char kCaptured[] = "Captured the lock, press a key to exit";

// The status is checked with EXPECT rather than ASSERT because ASSERT returns without a value and
// cannot stand in a function that returns one. The error text goes with the failure, as a refused
// run explains itself there.
std::string View(const std::vector<std::string>& arguments = {}) {
    const auto outcome = testing_support::RunToEnd(Program("named_objects"), arguments);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    return outcome.out;
}

// The copy's input stays open, so it goes on holding the object until the test closes that input
// or kills it. Letting go of the pointer kills and reaps a copy that has not been finished, so a
// failed test leaves none running.
std::unique_ptr<ChildProcess> CapturingCopy(const std::string& program) {
    auto copy = std::make_unique<ChildProcess>(Program(program));
    EXPECT_EQ(copy->NextLine(10s), kCaptured);
    return copy;
}

// A directory that was never made counts as empty. It must be asked about first, since is_empty
// throws for a path that does not exist.
bool NamespaceIsEmpty(const testing_support::PrivateNamespace& space) {
    return !std::filesystem::exists(space.Path()) || std::filesystem::is_empty(space.Path());
}

TEST(NamedObjectsView, ShowsACapturingCopyAsTheMutexOwnerAndNothingOnceItHasGone) {
    const testing_support::PrivateNamespace space;
    EXPECT_EQ(View(), "No named objects in " + space.Path() + ".\n");
    auto copy = CapturingCopy("mutex_instance_demo");
    const std::string pid = std::to_string(copy->Pid());
    const std::string json = View({"--json"});
    EXPECT_NE(json.find("\"name\": \"MyAppMutex\", \"kind\": \"mutex\""), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"owner\": {\"pid\": " + pid + ", \"program\": \"mutex_instance_demo\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(View().find("owned by " + pid + " (mutex_instance_demo)"), std::string::npos);
    // The end of input serves as the key press: the copy leaves by its own way out with status 0,
    // unlike the killed copies of the later tests.
    copy->CloseInput();
    // The copy must be reaped before the next look, or that look could still find it holding the
    // mutex.
    EXPECT_EQ(copy->Finish(10s).exitStatus, 0);
    EXPECT_EQ(View({"--json"}), "[]\n");
    EXPECT_TRUE(NamespaceIsEmpty(space)) << "looking kept the object alive";
}

// The pid stored beside the lock outlives its owner, and another process (of
// any user) may take that number up: only the lock's word, which the kernel
// marks at the owner's death, tells who owns it.
TEST(NamedObjectsView, ShowsAKilledOwnersMutexAsAbandonedWithNoOwner) {
    const testing_support::PrivateNamespace space;
    auto copy = CapturingCopy("mutex_instance_demo");
    // Another holder keeps the object, now abandoned, in being.
    testing_support::Probe probe;
    // The probe must join while the copy lives. The word "existed" shows that it opened the copy's
    // mutex and did not make a new one, which would have no dead owner to show.
    ASSERT_EQ(probe.Ask("mutex MyAppMutex 0"), "ok 0 existed");
    // SIGKILL cannot be caught, so the copy has no chance to release the mutex on its way out.
    copy->Signal(SIGKILL);
    EXPECT_EQ(copy->Finish(10s).signal, SIGKILL);
    const std::string json = View({"--json"});
    EXPECT_NE(json.find("\"owner\": null, \"ownerThread\": 0, \"depth\": 0, \"ownerGone\": true"),
              std::string::npos)
        << json;
    EXPECT_NE(View().find("abandoned: its owner has ended"), std::string::npos);
    probe.Quit();
}

TEST(NamedObjectsView, CountsDownAsSemaphoreCopiesStartAndForgetsAKilledOne) {
    const testing_support::PrivateNamespace space;
    // The copies live outside the loop, so those started earlier still hold their share when the
    // next one is counted.
    std::array<std::unique_ptr<ChildProcess>, 3> copies;
    for (std::size_t started = 0; started < copies.size(); ++started) {
        copies[started] = CapturingCopy("semaphore_instance_demo");
        // With three copies the count runs 2, 1, 0: for the first, started is 0 and 3 - 0 - 1 = 2.
        const std::string free = std::to_string(copies.size() - started - 1) + " of 3 free";
        const std::string table = View();
        EXPECT_NE(table.find(free), std::string::npos) << table;
        EXPECT_NE(table.find("1 held by " + std::to_string(copies[started]->Pid()) +
                             " (semaphore_instance_demo)"),
                  std::string::npos)
            << table;
    }
    // Killed, the holders leave the file behind; it is no object any more.
    for (auto& copy : copies) copy->Signal(SIGKILL);
    // Every holder is reaped before the look. All are signalled first, so they end side by side.
    for (auto& copy : copies) copy->Finish(10s);
    EXPECT_EQ(View(), "No named objects in " + space.Path() + ".\n");
}

// A holder whose number's record lies past the file's first page (the
// record is written there only when that many hold the object) is shown by
// its process like any other.
TEST(NamedObjectsView, ShowsAHolderWhoseNumberLiesPastTheFirstPage) {
    const testing_support::PrivateNamespace space;
    testing_support::Probe creator;
    ASSERT_EQ(creator.Ask("semaphore Far 1 1"), "ok 0 created");
    const testing_support::HolderNumbers others(space.Path() + "/Far",
                                                linux_layer::kMaxHolders - 1);
    testing_support::Probe far;
    ASSERT_EQ(far.Ask("semaphore Far 1 1"), "ok 0 existed");
    ASSERT_EQ(far.Ask("wait 0 0"), "object_0");
    const std::string table = View();
    EXPECT_NE(table.find("1 held by " + std::to_string(far.Pid()) + " (object_probe)"),
              std::string::npos)
        << table;
    creator.Quit();
}

TEST(NamedObjectsView, NamesTheArgumentItDoesNotKnowAndEndsWithStatusTwo) {
    const testing_support::PrivateNamespace space;
    // The first argument that does not fit is the one named: in "--watch 1 2" the 1 is taken as
    // the interval, so the 2 is left over. The last row shows that bytes which could act on a
    // terminal come back as escapes.
    const struct {
        std::vector<std::string> arguments;
        std::string firstLine;
    } rows[] = {
        {{"--frobnicate"}, "named_objects: unknown argument \"--frobnicate\""},
        {{"--json", "extra"}, "named_objects: unknown argument \"extra\""},
        {{"--watch", "1", "2"}, "named_objects: unknown argument \"2\""},
        {{"--watch", "often"},
         "named_objects: the interval must be 0.05 to 3600 seconds, not \"often\""},
        {{"\xff\x1b[2J"}, "named_objects: unknown argument \"\\xff\\x1b[2J\""},
    };
    for (const auto& row : rows) {
        const auto outcome = testing_support::RunToEnd(Program("named_objects"), row.arguments);
        EXPECT_EQ(outcome.exitStatus, 2) << row.firstLine;
        // Only the first line is compared, so more text may follow it. Without a line end find
        // gives npos, and substr then takes the whole text.
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), row.firstLine);
        EXPECT_EQ(outcome.out, "");
    }
}

// A scoped value of an environment variable, for the programs run meanwhile.
class Setting {
  public:
    // Only the pointer to the variable's name is kept, so the name must outlive this object, as a
    // string literal does. The old value is copied before setenv, which may invalidate what getenv
    // returned.
    Setting(const char* variable, const std::string& value) : variable_(variable) {
        if (const char* old = getenv(variable)) old_ = old;
        setenv(variable, value.c_str(), 1);
    }
    // A variable that was unset is removed again, not left empty: programs can tell the two apart.
    // Settings of one variable must end in the reverse order of their making, which nested scopes
    // ensure.
    ~Setting() {
        if (old_) {
            setenv(variable_, old_->c_str(), 1);
        } else {
            unsetenv(variable_);
        }
    }
    // A copy would put the old value back a second time, perhaps over a later setting.
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

  private:
    const char* variable_;
    std::optional<std::string> old_;
};

TEST(NamedObjectsView, LooksWithoutCreatingTheNamespaceOrWritingATrace) {
    const testing_support::PrivateNamespace space;
    const std::string traces = fs::path(space.Path()).parent_path() / "traces";
    fs::create_directory(traces);
    const Setting tracing("SYNC_DEMOS_TRACE", traces);
    // The first entry is an empty list, the plain table; the second asks for JSON. Both forms must
    // leave no mark.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--json"}}) {
        const auto outcome = testing_support::RunToEnd(Program("named_objects"), arguments);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
    }
    // Nothing in this test makes the directory, so if it is there now, one of the two runs made
    // it.
    EXPECT_FALSE(fs::exists(space.Path())) << "a look created the namespace";
    EXPECT_TRUE(fs::is_empty(traces)) << "a look wrote a trace";
}

TEST(NamedObjectsView, RefusesANamespaceAsTheProgramsDoWithTheirWords) {
    const testing_support::PrivateNamespace space;
    const std::string parent = fs::path(space.Path()).parent_path();
    // The namespace named, and the modes of the private namespace's directory
    // and of the directory above it.
    const struct {
        const char* what;
        std::string value;
        mode_t spaceMode;
        mode_t parentMode;
    } rows[] = {
        {"relative", "relative", 0700, 0700},
        {"open to others", space.Path(), 0777, 0700},
        {"under a directory open to others", space.Path(), 0700, 0777},
        // The programs cannot make it; the view does not call it empty.
        {"below a missing directory", space.Path() + "/missing/ns", 0700, 0700},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Setting value("SYNC_DEMOS_NAMESPACE", row.value);
        fs::remove_all(space.Path());
        fs::create_directory(space.Path());
        chmod(space.Path().c_str(), row.spaceMode);
        chmod(parent.c_str(), row.parentMode);
        const auto program = testing_support::RunToEnd(Program("mutex_instance_demo"));
        const auto view = testing_support::RunToEnd(Program("named_objects"));
        chmod(parent.c_str(), 0700);
        EXPECT_EQ(program.exitStatus, 2);
        EXPECT_EQ(view.exitStatus, 2);
        // The program's line is "PROGRAM: cannot create the mutex "MyAppMutex": REASON".
        const std::string reason = program.err.substr(program.err.find("\": ") + 3);
        EXPECT_EQ(view.err, "named_objects: " + reason);
        EXPECT_EQ(view.out, "");
    }
}

TEST(NamedObjectsView, EndsWithStatusThreeWhenItsOutputIsLost) {
    const testing_support::PrivateNamespace space;
    for (const auto lost :
         {testing_support::LostOutput::kClosed, testing_support::LostOutput::kDeviceFull}) {
        const auto outcome = testing_support::RunWithLostOutput(Program("named_objects"), lost);
        EXPECT_EQ(outcome.exitStatus, 3);
        // Searching backwards from position 0 can match only at the start, so this checks a prefix
        // and leaves the reason open.
        EXPECT_EQ(outcome.err.rfind("named_objects: output was lost", 0), 0u) << outcome.err;
    }
}

TEST(NamedObjectsView, ShowsControlCharactersInNamesAsEscapes) {
    const testing_support::PrivateNamespace space;
    testing_support::Probe probe;
    // Clear the screen, set the terminal's title, a C1 control, turn the text around.
    ASSERT_EQ(probe.Ask("event \x1b[2J\x1b]0;owned\x07\xc2\x9b\xe2\x80\xae 1 0").rfind("ok", 0),
              0u);
    const std::string table = View();
    EXPECT_NE(table.find("\\x1b[2J\\x1b]0;owned\\x07\\x9b\\u202e  event"), std::string::npos)
        << table;
    for (const char c : table) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // fail the comparison.
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << table;
    }
    probe.Quit();
}

TEST(NamedObjectsView, GivesValidJsonForAProgramNameThatIsNotUtf8) {
    const testing_support::PrivateNamespace space;
    // A copy started under a name holding a byte that is not UTF-8 and an escape.
    const std::string copyName = fs::path(space.Path()).parent_path() / "copy\xff\x1b";
    fs::copy_file(Program("mutex_instance_demo"), copyName);
    chmod(copyName.c_str(), 0700);
    auto copy = std::make_unique<ChildProcess>(copyName);
    ASSERT_EQ(copy->NextLine(10s), kCaptured);
    const std::string json = View({"--json"});
    EXPECT_NE(json.find("\"program\": \"copy\\ufffd\\u001b\"}"), std::string::npos) << json;
    for (const char c : json) {
        // No cast is needed here, because bytes from 0x80 up must fail: they are either negative
        // or above 0x7e.
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << json;
    }
    copy->CloseInput();
    copy->Finish(10s);
}

// Splits at any run of white space, so two tables that differ only in padding and line breaks give
// equal lists. The empty braces make the iterator that marks the end.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), {}};
}

// A file of the user's own under the name a program uses, nobody holding it:
// the program refuses the name and leaves the file as it was, and the view
// shows it as foreign beforehand. The layer's mark is four bytes ("JBON" as
// they lie in the file) that any file may begin with, so only a marked file
// of the exact size its header gives is the layer's.
TEST(NamedObjectsView, ShowsAUsersOwnFileAsForeignAndTheProgramsLeaveItAlone) {
    const struct {
        const char* program;
        const char* kind;
        const char* name;
    } programs[] = {
        {"mutex_instance_demo", "mutex", "MyAppMutex"},
        {"semaphore_instance_demo", "semaphore", "MyAppSemaphore"},
        {"event_signal_demo", "event", "TestEventA"},
        {"event_lock_demo", "event", "EventA"},
    };
    std::string scrambled = "JBON";
    for (unsigned i = 0; scrambled.size() < 100 * 1024; ++i) {
        scrambled += static_cast<char>((i * 2654435761u) >> 24);
    }
    const struct {
        const char* what;
        std::string content;
        // The size the file is then given (sparse), where it is larger.
        std::uintmax_t grownTo;
    } files[] = {
        {"notes", "the user's own notes\n", 0},
        {"the mark before other bytes", scrambled, 0},
        // A header of this layout for a mutex, in a file far larger than one.
        {"a header at a size no object has", std::string("JBON\5\0\0\0\2\0\0\0", 12),
         std::uintmax_t{1} << 30},
    };
    for (const auto& program : programs) {
        for (const auto& own : files) {
            SCOPED_TRACE(std::string(program.program) + ", " + own.what);
            const testing_support::PrivateNamespace space;
            fs::create_directory(space.Path());
            chmod(space.Path().c_str(), 0700);
            const std::string file = space.Path() + "/" + program.name;
            { std::ofstream(file, std::ios::binary) << own.content; }
            if (own.grownTo != 0) fs::resize_file(file, own.grownTo);
            chmod(file.c_str(), 0600);
            const std::uintmax_t size = fs::file_size(file);
            const std::string table = View();
            const std::string shown = table.substr(table.find('\n') + 1);
            EXPECT_EQ(Words(shown), Words(std::string(program.name) +
                                          " foreign the file is not an object of this system; "
                                          "the programs refuse the name | -"))
                << table;
            EXPECT_NE(View({"--json"})
                          .find("\"kind\": \"foreign\", \"state\": {\"reason\": \"the "
                                "file is not an object of this system\"}"),
                      std::string::npos);
            const auto outcome = testing_support::RunToEnd(Program(program.program));
            EXPECT_EQ(outcome.exitStatus, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, std::string(program.program) + ": cannot create the " +
                                       program.kind + " \"" + program.name + "\": " + file +
                                       " is not an object of this system\n");
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(fs::file_size(file), size);
            std::ifstream in(file, std::ios::binary);
            std::string start(own.content.size(), '\0');
            in.read(start.data(), static_cast<std::streamsize>(start.size()));
            EXPECT_EQ(start, own.content);
        }
    }
}

TEST(NamedObjectsView, FitsItsRowsToTheWidthWithoutCuttingAWord) {
    const testing_support::PrivateNamespace space;
    std::array<std::unique_ptr<ChildProcess>, 3> copies;
    for (auto& copy : copies) copy = CapturingCopy("semaphore_instance_demo");
    const std::string wide = View();
    for (const int width : {80, 50}) {
        const Setting columns("COLUMNS", std::to_string(width));
        const std::string narrow = View();
        std::istringstream lines(narrow);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << narrow;
        }
        // Equal lists mean that no word was cut, dropped or moved by the narrower layout.
        EXPECT_EQ(Words(narrow), Words(wide)) << narrow;
        EXPECT_GT(std::count(narrow.begin(), narrow.end(), '\n'), 3) << narrow;
    }
    for (auto& copy : copies) copy->CloseInput();
    for (auto& copy : copies) copy->Finish(10s);
}

// The cells a line of the table takes on a terminal, for the characters these
// tests use: CJK ideographs take two, combining accents none, ASCII one.
std::size_t Cells(const std::string& line) {
    // The first byte of a character decides its cells, and the index then skips the rest: "e" with
    // an accent, 65 cc 81, counts 1 + 0, and the ideograph e5 90 8d counts 2. Other leading bytes
    // add nothing, so new test characters may need a case here.
    std::size_t cells = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x80) {
            ++cells;
        } else if (byte >= 0xe4 && byte <= 0xe9) {
            cells += 2;  // U+4E00-U+9FFF, three bytes
            i += 2;
        } else if (byte == 0xcc || byte == 0xcd) {
            ++i;  // U+0300-U+036F, two bytes
        }
    }
    return cells;
}

TEST(NamedObjectsView, MeasuresWideAndCombiningCharactersAndBreaksALongNameOverLines) {
    const testing_support::PrivateNamespace space;
    // The two names tell cells from other measures. The ideographs take 72 bytes and 24 characters
    // but 48 cells; the accented letters take 90 bytes and 60 characters but 30 cells.
    std::string wide;      // 24 ideographs: 48 cells
    std::string combined;  // 30 accented letters: 30 cells, 60 characters
    for (int i = 0; i < 24; ++i) wide += "\xe5\x90\x8d";
    for (int i = 0; i < 30; ++i) combined += "e\xcc\x81";
    testing_support::Probe probe;
    for (const std::string& name : {wide, combined}) {
        ASSERT_EQ(probe.Ask("event " + name + " 1 0").rfind("ok", 0), 0u);
    }
    const std::string unlimited = View();
    for (const std::string& name : {wide, combined}) {
        EXPECT_NE(unlimited.find(name), std::string::npos) << unlimited;
    }
    const Setting columns("COLUMNS", "50");
    const std::string narrow = View();
    std::istringstream lines(narrow);
    std::string joined;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(Cells(line), 50u) << line;
        // The lines are joined with nothing between them, so a broken name is found only if its
        // pieces meet exactly, without padding or another column's text in between.
        joined += line;
    }
    // Each name is all there, in pieces on lines that follow one another.
    for (const std::string& name : {wide, combined}) {
        EXPECT_NE(joined.find(name), std::string::npos) << narrow;
    }
    probe.Quit();
}

}  // namespace
