/*
 * Writes one look at the named objects as a JSON array, piece by piece, to the caller's stream.
 * For each object the entry point opens the braces, then its helpers fill in the state members and
 * the sleeper members, so what a helper writes is valid JSON only inside that frame. Text values
 * are quoted and escaped on the way out, while numbers are streamed as they are. The object list
 * and the wait chains must come from the same look, because chains are asked for by object and
 * sleeper position and point back into the list by index.
 */
#include "object_json.h"

#include <string>

#include "linux/internal/json_text.h"

using linux_layer::view::ObjectView;
using linux_layer::view::Process;

namespace {

// A JSON string that always parses: bytes that are not UTF-8 (a program
// name can hold any) become U+FFFD, control characters escapes.
std::string Json(const std::string& text) {
    // Six bytes at most for each byte of the text, as "\u001b".
    std::string quoted(text.size() * 6 + 2, '"');
    // The buffer starts out as nothing but quote marks, so writing from its second byte leaves the
    // opening one in place.
    const std::size_t length = linux_layer::EscapeJson(text, quoted.data() + 1, text.size() * 6);
    // Cuts off the unused tail. For the two bytes "a" and escape, the buffer is 14 long, the
    // escaped text takes 7, and 8 stay before the closing quote is added.
    quoted.resize(length + 1);
    return quoted + '"';
}

std::string Json(const Process& process) {
    return "{\"pid\": " + std::to_string(process.pid) + ", \"program\": " +
           (process.program.empty() ? std::string("null") : Json(process.program)) + "}";
}

// A string literal passed to Json would choose this overload, since a pointer converts to bool
// before it converts to std::string; hence literals such as null are written without it.
const char* Json(bool value) { return value ? "true" : "false"; }

void PrintState(const ObjectView& object, std::ostream& out) {
    // Tested first, so a foreign entry shows its reason and no other state. With none of the four
    // set, the state stays an empty object.
    if (object.foreign) {
        out << "\"reason\": " << Json(*object.foreign);
    } else if (const auto& event = object.event) {
        out << "\"manualReset\": " << Json(event->manualReset)
            << ", \"signalled\": " << Json(event->signalled) << ", \"grants\": " << event->grants;
    } else if (const auto& mutex = object.mutex) {
        // Process id 0 stands for no owner and becomes null.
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
}

// Each sleeper with the owners it waits behind: "waitsFor" names the object
// an owner sleeps on itself, or is null.
void PrintSleepers(const std::vector<ObjectView>& objects, std::size_t index,
                   const WaitChains& chains, std::ostream& out) {
    const ObjectView& object = objects[index];
    out << "\"sleepers\": [";
    for (std::size_t s = 0; s < object.sleepers.size(); ++s) {
        const auto& sleeper = object.sleepers[s];
        const WaitChain& chain = chains.Of(index, s);
        out << (s == 0 ? "" : ", ") << "{\"thread\": " << sleeper.thread
            << ", \"process\": " << Json(sleeper.process)
            << ", \"waitedMilliseconds\": " << sleeper.waitedMilliseconds << ", \"behind\": [";
        for (std::size_t k = 0; k < chain.links.size(); ++k) {
            const ChainLink& link = chain.links[k];
            out << (k == 0 ? "" : ", ") << "{\"thread\": " << link.thread
                << ", \"process\": " << Json(link.process) << ", \"waitsFor\": "
                << (link.waitsFor ? Json(objects[*link.waitsFor].name) : std::string("null"))
                << "}";
        }
        out << "], \"deadlocked\": " << Json(chain.deadlocked) << "}";
    }
    out << "], \"unnamedSleepers\": " << object.unnamedSleepers
        << ", \"recordsFull\": " << Json(object.recordsFull) << ", \"damagedRecords\": [";
    // The index cannot decide the comma here, as in the loops above: if record 0 is skipped and
    // record 1 is confirmed, the list would begin with a comma.
    bool first = true;
    for (const std::string& damage : object.damagedRecords) {
        if (!chains.DamageConfirmed(index, damage)) continue;
        out << (first ? "" : ", ") << Json(damage);
        first = false;
    }
    out << "]";
}

}  // namespace

void PrintJson(const std::vector<ObjectView>& objects, const WaitChains& chains,
               std::ostream& out) {
    out << "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const ObjectView& object = objects[i];
        out << (i == 0 ? "\n  " : ",\n  ") << "{\"name\": " << Json(object.name)
            << ", \"kind\": " << Json(object.kind) << ", \"state\": {";
        PrintState(object, out);
        out << "}, \"holders\": [";
        for (std::size_t h = 0; h < object.holders.size(); ++h) {
            out << (h == 0 ? "" : ", ") << Json(object.holders[h]);
        }
        out << "], ";
        PrintSleepers(objects, i, chains, out);
        out << "}";
    }
    // An empty list comes out as [] on one line; otherwise the closing bracket gets its own.
    out << (objects.empty() ? "]\n" : "\n]\n");
}
