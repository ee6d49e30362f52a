// named_objects: lists the user's named events, mutexes and semaphores, what
// state each is in and which processes hold it, without changing any of them.
//
//   named_objects            a table
//   named_objects --json     the same as JSON, for scripts
//   named_objects --watch [SECONDS]
//                            the table, redrawn every SECONDS (0.5) until Ctrl+C
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "linux/internal/object_namespace.h"
#include "linux/internal/object_view.h"

namespace {

using linux_layer::view::ObjectView;
using linux_layer::view::Process;

constexpr char kUsage[] =
    "usage: named_objects [--json | --watch [SECONDS]]\n"
    "Lists the current user's named events, mutexes and semaphores, their state\n"
    "and the processes that hold them, changing none of them.\n";

std::string Describe(const Process& process) {
    return std::to_string(process.pid) +
           (process.program.empty() ? " (gone)" : " (" + process.program + ")");
}

std::string StateOf(const ObjectView& object) {
    std::ostringstream state;
    if (const auto& event = object.event) {
        state << (event->manualReset ? "manual reset, " : "auto reset, ")
              << (event->signalled ? "signalled" : "not signalled");
        if (event->grants != 0) state << ", " << event->grants << " set(s) handed to waiters";
    } else if (const auto& mutex = object.mutex) {
        if (mutex->owner.pid == 0) {
            state << "free";
        } else {
            state << "owned by " << Describe(mutex->owner) << " thread " << mutex->ownerThread
                  << ", depth " << mutex->depth;
            if (mutex->ownerGone) state << "; its owner has ended: abandoned to the next wait";
        }
    } else if (const auto& semaphore = object.semaphore) {
        state << semaphore->count << " of " << semaphore->maximum << " free";
        for (const auto& [process, units] : semaphore->unitHolders) {
            state << "; " << units << " held by " << Describe(process);
        }
        if (!semaphore->lockStyle) state << " (a count: ends give nothing back)";
    }
    return state.str();
}

std::string HoldersOf(const ObjectView& object) {
    std::string holders;
    for (const Process& process : object.holders) {
        if (!holders.empty()) holders += ", ";
        holders += Describe(process);
    }
    return holders.empty() ? "-" : holders;
}

void PrintTable(const std::vector<ObjectView>& objects, std::ostream& out) {
    if (objects.empty()) {
        out << "No named objects in " << linux_layer::NamespacePath() << ".\n";
        return;
    }
    std::size_t nameWidth = 4;
    for (const ObjectView& object : objects) nameWidth = std::max(nameWidth, object.name.size());
    const auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
    };
    out << pad("NAME", nameWidth) << "  " << pad("KIND", 9) << "  STATE  |  HELD BY\n";
    for (const ObjectView& object : objects) {
        out << pad(object.name, nameWidth) << "  " << pad(object.kind, 9) << "  "
            << StateOf(object) << "  |  " << HoldersOf(object) << "\n";
    }
}

std::string Json(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string Json(const Process& process) {
    return "{\"pid\": " + std::to_string(process.pid) + ", \"program\": " +
           (process.program.empty() ? std::string("null") : Json(process.program)) + "}";
}

const char* Json(bool value) { return value ? "true" : "false"; }

void PrintJson(const std::vector<ObjectView>& objects, std::ostream& out) {
    out << "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const ObjectView& object = objects[i];
        out << (i == 0 ? "\n  " : ",\n  ") << "{\"name\": " << Json(object.name)
            << ", \"kind\": " << Json(object.kind) << ", \"state\": {";
        if (const auto& event = object.event) {
            out << "\"manualReset\": " << Json(event->manualReset)
                << ", \"signalled\": " << Json(event->signalled) << ", \"grants\": " << event->grants;
        } else if (const auto& mutex = object.mutex) {
            out << "\"owner\": " << (mutex->owner.pid == 0 ? "null" : Json(mutex->owner))
                << ", \"ownerThread\": " << mutex->ownerThread << ", \"depth\": " << mutex->depth
                << ", \"ownerGone\": " << Json(mutex->ownerGone);
        } else if (const auto& semaphore = object.semaphore) {
            out << "\"count\": " << semaphore->count << ", \"maximum\": " << semaphore->maximum
                << ", \"lockStyle\": " << Json(semaphore->lockStyle) << ", \"unitHolders\": [";
            for (std::size_t u = 0; u < semaphore->unitHolders.size(); ++u) {
                const auto& [process, units] = semaphore->unitHolders[u];
                out << (u == 0 ? "" : ", ") << "{\"process\": " << Json(process)
                    << ", \"units\": " << units << "}";
            }
            out << "]";
        }
        out << "}, \"holders\": [";
        for (std::size_t h = 0; h < object.holders.size(); ++h) {
            out << (h == 0 ? "" : ", ") << Json(object.holders[h]);
        }
        out << "]}";
    }
    out << (objects.empty() ? "]\n" : "\n]\n");
}

bool Look(std::vector<ObjectView>& objects) {
    std::string error;
    auto found = linux_layer::view::LookAtObjects(error);
    if (!found) {
        std::cerr << "named_objects: " << error << "\n";
        return false;
    }
    objects = std::move(*found);
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    enum class Mode { kTable, kJson, kWatch } mode = Mode::kTable;
    double seconds = 0.5;
    if (!arguments.empty()) {
        if (arguments[0] == "--json" && arguments.size() == 1) {
            mode = Mode::kJson;
        } else if (arguments[0] == "--watch" && arguments.size() <= 2) {
            mode = Mode::kWatch;
            if (arguments.size() == 2) {
                char* end = nullptr;
                seconds = std::strtod(arguments[1].c_str(), &end);
                if (*end != '\0' || !(seconds >= 0.05 && seconds <= 3600)) {
                    std::cerr << "named_objects: the interval must be 0.05 to 3600 seconds\n";
                    return 2;
                }
            }
        } else if (arguments[0] == "--help" || arguments[0] == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    std::vector<ObjectView> objects;
    if (mode != Mode::kWatch) {
        if (!Look(objects)) return 1;
        if (mode == Mode::kJson) {
            PrintJson(objects, std::cout);
        } else {
            PrintTable(objects, std::cout);
        }
        std::cout.flush();
        return std::cout ? 0 : 1;
    }
    const timespec pause{static_cast<time_t>(seconds),
                         static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    for (;;) {
        if (!Look(objects)) return 1;
        std::ostringstream screen;
        // Home and clear, then the whole table at once, so it never flickers half drawn.
        screen << "\x1b[H\x1b[2J" << "named_objects: every " << seconds
               << " s, Ctrl+C ends; each object as it stood when read\n\n";
        PrintTable(objects, screen);
        std::cout << screen.str() << std::flush;
        if (!std::cout) return 1;
        nanosleep(&pause, nullptr);
    }
}
