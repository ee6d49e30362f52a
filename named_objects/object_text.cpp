/*
 * Turns one viewed object into the words a person reads: its state, its holders and the notes on
 * who is asleep on it. The functions only build strings from the view they are given, and leave
 * layout and output to the caller. Process names pass through PrintableText before they join a
 * line. The sleeper notes combine the object's own records with the wait chains, which are looked
 * up by the object's position, so both must describe the same list.
 */
#include "object_text.h"

#include <sstream>

#include "linux/internal/printable_text.h"

using linux_layer::PrintableText;
using linux_layer::view::ObjectView;
using linux_layer::view::Process;
using linux_layer::view::Sleeper;

// An empty program name is what marks the process as gone; the process id is shown either way.
std::string DescribeProcess(const Process& process) {
    return std::to_string(process.pid) +
           (process.program.empty() ? " (gone)" : " (" + PrintableText(process.program) + ")");
}

std::string StateOf(const ObjectView& object) {
    std::ostringstream state;
    if (object.foreign) {
        state << *object.foreign << "; the programs refuse the name";
    } else if (const auto& event = object.event) {
        state << (event->manualReset ? "manual reset, " : "auto reset, ")
              << (event->signalled ? "signalled" : "not signalled");
        if (event->grants != 0) state << ", " << event->grants << " set(s) handed to waiters";
    } else if (const auto& mutex = object.mutex) {
        // Comes before the owner is looked at, so an abandoned mutex is never shown as free or
        // owned, whatever owner is still recorded.
        if (mutex->ownerGone) {
            state << "abandoned: its owner has ended, the next wait obtains it";
        } else if (mutex->owner.pid == 0) {
            state << "free";
        } else {
            state << "owned by " << DescribeProcess(mutex->owner) << " thread "
                  << mutex->ownerThread << ", depth " << mutex->depth;
        }
    } else if (const auto& semaphore = object.semaphore) {
        state << semaphore->count << " of " << semaphore->maximum << " free";
        // Each holder adds a clause, as in "1 of 3 free; 2 held by 41 (demo)".
        for (const auto& [process, units] : semaphore->unitHolders) {
            state << "; " << units << " held by " << DescribeProcess(process);
        }
        if (!semaphore->lockStyle) state << " (a count: ends give nothing back)";
    }
    return state.str();
}

std::string HoldersOf(const ObjectView& object) {
    std::string holders;
    for (const Process& process : object.holders) {
        if (!holders.empty()) holders += ", ";
        holders += DescribeProcess(process);
    }
    // A dash stands for no holders, so the text is never empty.
    return holders.empty() ? "-" : holders;
}

// Each step divides whole numbers, so times are cut down, not rounded: 3250 gives 3 and 32 % 10 =
// 2, so "3.2 s", and 9999 gives "9.9 s". Minutes start at two and hours at two, so 119999 is still
// "119 s" and 120000 is "2 min".
std::string Lasted(std::uint32_t milliseconds) {
    if (milliseconds < 1000) return std::to_string(milliseconds) + " ms";
    if (milliseconds < 10'000) {
        return std::to_string(milliseconds / 1000) + "." + std::to_string(milliseconds / 100 % 10) +
               " s";
    }
    if (milliseconds < 120'000) return std::to_string(milliseconds / 1000) + " s";
    if (milliseconds < 7'200'000) return std::to_string(milliseconds / 60'000) + " min";
    return std::to_string(milliseconds / 3'600'000) + " h";
}

namespace {

// What a sleeper waits behind: "; behind thread T of P (program), waiting for
// mutex "B", behind thread U ...", and ": a deadlock" when it is one's.
std::string Behind(const std::vector<ObjectView>& objects, const WaitChain& chain) {
    std::string text;
    // The first link opens a new clause and later ones continue it. A link without waitsFor names
    // only its thread, and a chain with no links adds no owners.
    for (std::size_t k = 0; k < chain.links.size(); ++k) {
        const ChainLink& link = chain.links[k];
        text += (k == 0 ? "; behind " : ", behind ") + DescribeThread(link.thread, link.process);
        if (link.waitsFor) text += ", waiting for " + DescribeObject(objects[*link.waitsFor]);
    }
    if (chain.deadlocked) text += ": a deadlock";
    return text;
}

}  // namespace

std::vector<std::string> SleeperLines(const std::vector<ObjectView>& objects, std::size_t object,
                                      const WaitChains& chains) {
    const ObjectView& shown = objects[object];
    std::vector<std::string> lines;
    for (std::size_t s = 0; s < shown.sleepers.size(); ++s) {
        const Sleeper& sleeper = shown.sleepers[s];
        lines.push_back("waiting: " + DescribeThread(sleeper.thread, sleeper.process) + " for " +
                        Lasted(sleeper.waitedMilliseconds) + Behind(objects, chains.Of(object, s)));
    }
    // A nonzero count gives an exact number of sleepers left out. With a count of zero, full
    // records only mean that some may be missing, so the line says "perhaps".
    if (shown.unnamedSleepers != 0) {
        lines.push_back("waiting: " + std::to_string(shown.unnamedSleepers) +
                        " more, past the threads its records name");
    } else if (shown.recordsFull) {
        lines.push_back("waiting: perhaps more, past the threads its records name");
    }
    for (const std::string& damage : shown.damagedRecords) {
        // Damage that the chains do not confirm is left out without a word, so a record seen
        // damaged in one look alone does not appear.
        if (chains.DamageConfirmed(object, damage)) {
            lines.push_back("not believed: " + damage);
        }
    }
    return lines;
}
