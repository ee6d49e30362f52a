// named_objects: lists the user's named events, mutexes and semaphores, what
// state each is in and which processes hold it, without changing any of them,
// and the foreign entries among them: what the programs refuse to use.
//
//   named_objects            a table
//   named_objects --json     the same as JSON, for scripts
//   named_objects --watch [SECONDS]
//                            the table, redrawn every SECONDS (0.5) until Ctrl+C
//
// Under each object, the threads asleep on it, with the chain of owners each
// waits behind (wait_chains.h); a deadlock is told in one line of its own.
//
// It ends as the programs do: 0 after a look, 2 when it cannot look (a wrong
// argument, a namespace the programs would refuse), 3 when its output was lost;
// and 4 after a look that found a deadlock.
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/required_object.h"
#include "linux/internal/object_view.h"
#include "linux/internal/printable_text.h"
#include "object_json.h"
#include "object_text.h"
#include "program_frame.h"
#include "table_text.h"
#include "wait_chains.h"

namespace {

// The programs' status for what they cannot make; here, a look it cannot take.
constexpr int kCannotLookExitStatus = kObjectFailureExitStatus;
// A look that found threads waiting for each other in a cycle.
constexpr int kDeadlockExitStatus = 4;

using linux_layer::PrintableText;
using linux_layer::view::ObjectView;

constexpr char kUsage[] =
    "usage: named_objects [--json | --watch [SECONDS]]\n"
    "Lists the current user's named events, mutexes and semaphores, their state\n"
    "and the processes that hold them, changing none of them.\n";

// The columns to fit rows into: COLUMNS when set, else the terminal's width;
// 0 (no limit) when output goes elsewhere.
std::size_t OutputWidth() {
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long width = std::strtol(columns, &end, 10);
        if (*columns != '\0' && *end == '\0' && width > 0) return static_cast<std::size_t>(width);
    }
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 0;
}

void PrintTable(const std::vector<ObjectView>& objects, const WaitChains& chains,
                const std::string& path, std::ostream& out) {
    if (objects.empty()) {
        out << "No named objects in " << PrintableText(path) << ".\n";
        return;
    }
    const std::size_t width = OutputWidth();
    std::vector<std::string> names;
    std::size_t nameWidth = 4;
    for (const ObjectView& object : objects) {
        names.push_back(PrintableText(object.name));
        nameWidth = std::max(nameWidth, Columns(names.back()));
    }
    // A long name keeps its own width rather than pushing every row over.
    if (width != 0) nameWidth = std::min(nameWidth, std::max<std::size_t>(4, width / 3));
    const TableLayout layout{{nameWidth, 9}, width};
    PrintRow(layout, {"NAME", "KIND"}, "STATE", "HELD BY", out);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        PrintRow(layout, {names[i], objects[i].kind}, StateOf(objects[i]), HoldersOf(objects[i]),
                 out);
        for (const std::string& line : SleeperLines(objects, i, chains)) {
            PrintNote(layout, line, out);
        }
    }
}

void ReportLine(const std::string& message) {
    std::cerr << "named_objects: " << message << "\n" << std::flush;
}

bool Look(std::vector<ObjectView>& objects, std::string& path) {
    std::string error;
    auto found = linux_layer::view::LookAtObjects(path, error);
    if (!found) {
        ReportLine(PrintableText(error));
        return false;
    }
    objects = std::move(*found);
    return true;
}

// Writes `text` to standard output; false, after a line that says so, when
// it did not get there.
bool Show(const std::string& text) {
    errno = 0;
    std::cout << text << std::flush;
    if (std::cout) return true;
    const int error = errno;
    ReportLine(std::string("output was lost: writing to standard output failed") +
               (error != 0 ? std::string(" (") + std::strerror(error) + ")" : ""));
    return false;
}

enum class Mode { kTable, kJson, kWatch };

struct Request {
    Mode mode = Mode::kTable;
    double seconds = 0.5;
};

// What the arguments ask for; nothing after a line that says what is wrong.
std::optional<Request> Parse(const std::vector<std::string>& arguments) {
    Request request;
    std::size_t used = 0;
    if (!arguments.empty() && arguments[0] == "--json") {
        request.mode = Mode::kJson;
        used = 1;
    } else if (!arguments.empty() && arguments[0] == "--watch") {
        request.mode = Mode::kWatch;
        used = 1;
        if (arguments.size() > 1) {
            char* end = nullptr;
            request.seconds = std::strtod(arguments[1].c_str(), &end);
            if (*end != '\0' || !(request.seconds >= 0.05 && request.seconds <= 3600)) {
                ReportLine("the interval must be 0.05 to 3600 seconds, not \"" +
                           PrintableText(arguments[1]) + "\"");
                return std::nullopt;
            }
            used = 2;
        }
    }
    if (used < arguments.size()) {
        ReportLine("unknown argument \"" + PrintableText(arguments[used]) + "\"");
        std::cerr << kUsage;
        return std::nullopt;
    }
    return request;
}

int Watch(double seconds) {
    const auto whole = static_cast<time_t>(seconds);
    const timespec pause{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    std::vector<ObjectView> before;
    std::vector<ObjectView> objects;
    std::string path;
    for (bool first = true;; first = false) {
        if (!Look(objects, path)) return kCannotLookExitStatus;
        // Each look is compared with the one before it.
        const WaitChains chains(objects, first ? nullptr : &before);
        std::ostringstream screen;
        // Home and clear, then the whole table at once, so it never flickers half drawn.
        screen << "\x1b[H\x1b[2J"
               << "named_objects: every " << seconds
               << " s, Ctrl+C ends; each object as it stood when read\n\n";
        PrintTable(objects, chains, path, screen);
        for (const std::string& deadlock : chains.Deadlocks()) screen << "\n" << deadlock << "\n";
        if (!Show(screen.str())) return kLostOutputExitStatus;
        before = std::move(objects);
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        return Show(kUsage) ? 0 : kLostOutputExitStatus;
    }
    const auto request = Parse(arguments);
    if (!request) return kCannotLookExitStatus;
    if (request->mode == Mode::kWatch) return Watch(request->seconds);
    // Two looks, the second shown: what a deadlock or damage needs both to have seen.
    std::vector<ObjectView> before;
    std::vector<ObjectView> objects;
    std::string path;
    if (!Look(before, path) || !Look(objects, path)) return kCannotLookExitStatus;
    const WaitChains chains(objects, &before);
    std::ostringstream out;
    if (request->mode == Mode::kJson) {
        PrintJson(objects, chains, out);
    } else {
        PrintTable(objects, chains, path, out);
    }
    if (!Show(out.str())) return kLostOutputExitStatus;
    for (const std::string& deadlock : chains.Deadlocks()) ReportLine(deadlock);
    return chains.Deadlocks().empty() ? 0 : kDeadlockExitStatus;
}
