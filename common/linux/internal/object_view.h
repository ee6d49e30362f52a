// A look at the user's named objects that changes nothing: it holds no
// object, takes no lock or holder number and writes nothing, so an object
// whose last holder leaves is still removed. Each object is read on its own,
// so the list is a snapshot of each object, not of all of them at one instant;
// a file that vanishes or changes while it is read is simply left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linux/internal/internal_only.h"
#include "linux/internal/sleeper_records.h"

namespace linux_layer::view {

struct Process {
    pid_t pid = 0;
    std::string program;  // as /proc/PID/comm gives it; empty when it has gone
};

struct EventView {
    bool manualReset = false;
    bool signalled = false;
    // Sets handed to sleepers of an auto-reset event and not yet taken.
    unsigned grants = 0;
};

struct MutexView {
    // The process of the thread that the lock's kernel word names, when that
    // thread lives and is the user's; pid 0 otherwise.
    Process owner;
    pid_t ownerThread = 0;  // as the word names it; 0 when free
    unsigned depth = 0;
    // The owning thread has ended: the next wait obtains it abandoned.
    bool ownerGone = false;
};

struct SemaphoreView {
    unsigned count = 0;
    unsigned maximum = 0;
    // Whether a holder's end still gives its units back.
    bool lockStyle = true;
    // Who holds how many units; a process that has gone (its units are then
    // given back at the next wait) has an empty program name.
    std::vector<std::pair<Process, unsigned>> unitHolders;
};

// A thread asleep on an object, as a record in the object's file names it
// and the view has checked it: the record's holder number is held, and the
// thread is one of a process that has the object open.
struct Sleeper {
    pid_t thread = 0;
    Process process;  // the thread's
    std::uint32_t waitedMilliseconds = 0;
    // The record as found: the same claim and time in two looks are one sleep.
    std::uint32_t claim = 0;
    std::uint32_t since = 0;
};

struct ObjectView {
    std::string name;  // as the programs wrote it, in UTF-8
    std::string kind;  // "event", "mutex", "semaphore" or "foreign"
    // For a "foreign" entry, one the programs refuse to use under its name (a
    // file of the user's own, a link, another user's file): why, as "the file
    // is not an object of this system".
    std::optional<std::string> foreign;
    std::optional<EventView> event;
    std::optional<MutexView> mutex;
    std::optional<SemaphoreView> semaphore;
    // The processes that have the object open.
    std::vector<Process> holders;
    // The threads asleep on it that its records name, by the record's place.
    std::vector<Sleeper> sleepers;
    // Sleepers it counts that no record names (an auto-reset event's places
    // past the records).
    unsigned unnamedSleepers = 0;
    // Every record is taken: more may sleep, unnamed.
    bool recordsFull = false;
    // The records not believed, each with why: written in a form no wait
    // writes, or naming no thread of a process that has the object open.
    std::vector<std::string> damagedRecords;
};

// What a kind's state says of its sleepers, before the view checks it.
struct SleeperFindings {
    std::vector<SleeperRecordCopy> records;
    // Records that the state itself gainsays (an auto-reset event's record
    // whose place does not hold its claim).
    std::vector<SleeperRecordCopy> gainsaid;
    // Sleepers the state counts beyond the records.
    unsigned unnamed = 0;
};

// The objects of the user's namespace and the foreign entries among them
// (files that no process holds, left behind by the layer, are neither),
// ordered by name, and its path in
// `path`; none when the namespace does not exist, which stays so. Nothing with
// `error` set, as the programs would say it, when the programs would refuse
// the namespace (it belongs to another user, say, or the environment names it
// wrongly).
std::optional<std::vector<ObjectView>> LookAtObjects(std::string& path, std::string& error);

// The parts each kind reads from a copy of its state, and its sleepers.
void DescribeEvent(const void* state, EventView& view, SleeperFindings& sleepers);
void DescribeMutex(const void* state, MutexView& view, SleeperFindings& sleepers);
// How many units each holder number has taken, in `unitsPerHolder`.
void DescribeSemaphore(const void* state, SemaphoreView& view,
                       std::vector<std::pair<int, unsigned>>& unitsPerHolder,
                       SleeperFindings& sleepers);

}  // namespace linux_layer::view
