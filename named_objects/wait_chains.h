// Wait chains through the user's named objects: a thread asleep on a mutex
// waits behind the mutex's owner (the thread its kernel word names), which may
// itself sleep on another object, and so on, across processes. A chain that
// comes back to a thread already in it is a deadlock.
//
// One look reads each object at its own instant, so a chain put together
// from one look may never have stood whole: its first link may have gone
// before its last was read. A deadlock, or a record that is not believed, is
// told only when two looks, each reading the objects in the same order, found
// the same: the same sleeps (a sleep is its record's claim and time), on the
// same objects, behind the same owners. Then each link held from the first
// look to the second, none of the threads could let go of anything in
// between, and the whole cycle stood at one instant; since none of its
// threads can go on, it stands still.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "linux/internal/object_view.h"

// One thread a sleeper waits behind: a mutex's owner, and what that owner
// sleeps on itself (an index into the look's objects), if anything.
struct ChainLink {
    pid_t thread = 0;
    linux_layer::view::Process process;
    std::optional<std::size_t> waitsFor;
};

struct WaitChain {
    // The owners in turn; the last one repeats a thread of the chain (the
    // sleeper's own included) when the chain comes round.
    std::vector<ChainLink> links;
    // The sleeper is a thread of a deadlock that two looks found.
    bool deadlocked = false;
};

class WaitChains {
  public:
    // The chains of `objects`, a look; `before` is the look before it, if any,
    // which a deadlock or a damaged record must also be found in.
    WaitChains(const std::vector<linux_layer::view::ObjectView>& objects,
               const std::vector<linux_layer::view::ObjectView>* before);

    // The chain behind sleeper `sleeper` of object `object`.
    const WaitChain& Of(std::size_t object, std::size_t sleeper) const {
        return chains_[object][sleeper];
    }
    // Each deadlock found in both looks, as one line that names each of its
    // threads, their programs and the objects they wait on.
    const std::vector<std::string>& Deadlocks() const { return deadlocks_; }
    // Whether the record damage `damage` of object `object` was found in both looks.
    bool DamageConfirmed(std::size_t object, const std::string& damage) const;

  private:
    const std::vector<linux_layer::view::ObjectView>& objects_;
    const std::vector<linux_layer::view::ObjectView>* before_;
    std::vector<std::vector<WaitChain>> chains_;
    std::vector<std::string> deadlocks_;
};

// "thread T of PID (program)", the program shown, never obeyed.
std::string DescribeThread(pid_t thread, const linux_layer::view::Process& process);
// `kind "name"`, the name shown, never obeyed.
std::string DescribeObject(const linux_layer::view::ObjectView& object);
