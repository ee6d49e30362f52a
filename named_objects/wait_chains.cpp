#include "wait_chains.h"

#include <algorithm>
#include <map>
#include <set>

#include "linux/internal/printable_text.h"

using linux_layer::PrintableText;
using linux_layer::view::ObjectView;
using linux_layer::view::Process;
using linux_layer::view::Sleeper;

namespace {

// Where a thread sleeps: which object, and which of its sleepers it is.
struct Asleep {
    std::size_t object;
    std::size_t sleeper;
};

// The sleep of each thread that the look found asleep; for a thread asleep
// twice (a signal handler's wait inside another), the later one, which is
// what keeps it from going on.
std::map<pid_t, Asleep> SleepsOf(const std::vector<ObjectView>& objects) {
    std::map<pid_t, Asleep> sleeps;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (std::size_t s = 0; s < objects[o].sleepers.size(); ++s) {
            const Sleeper& sleeper = objects[o].sleepers[s];
            const auto found = sleeps.find(sleeper.thread);
            if (found == sleeps.end() ||
                sleeper.waitedMilliseconds < objects[found->second.object]
                                                 .sleepers[found->second.sleeper]
                                                 .waitedMilliseconds) {
                sleeps[sleeper.thread] = {o, s};
            }
        }
    }
    return sleeps;
}

// The thread that `object` makes its sleepers wait behind: a mutex's live owner.
const linux_layer::view::MutexView* OwnedMutex(const ObjectView& object) {
    const auto& mutex = object.mutex;
    if (!mutex || mutex->ownerGone || mutex->owner.pid == 0) return nullptr;
    return &*mutex;
}

// Whether look `before` found the same sleep of `sleeper` on an object of
// `object`'s name, and that object owned by the same thread.
bool FoundBefore(const std::vector<ObjectView>& before, const ObjectView& object,
                 const Sleeper& sleeper) {
    const auto same = std::find_if(before.begin(), before.end(), [&](const ObjectView& earlier) {
        return earlier.name == object.name && earlier.kind == object.kind;
    });
    if (same == before.end()) return false;
    const auto* owned = OwnedMutex(*same);
    if (owned == nullptr || owned->ownerThread != object.mutex->ownerThread) return false;
    return std::any_of(same->sleepers.begin(), same->sleepers.end(), [&](const Sleeper& earlier) {
        return earlier.thread == sleeper.thread && earlier.claim == sleeper.claim &&
               earlier.since == sleeper.since;
    });
}

}  // namespace

std::string DescribeThread(pid_t thread, const Process& process) {
    return "thread " + std::to_string(thread) + " of " + std::to_string(process.pid) +
           (process.program.empty() ? " (gone)" : " (" + PrintableText(process.program) + ")");
}

std::string DescribeObject(const ObjectView& object) {
    return object.kind + " \"" + PrintableText(object.name) + "\"";
}

WaitChains::WaitChains(const std::vector<ObjectView>& objects,
                       const std::vector<ObjectView>* before)
    : objects_(objects), before_(before), chains_(objects.size()) {
    const std::map<pid_t, Asleep> sleeps = SleepsOf(objects);
    // The thread `thread` waits behind, and the mutex it waits on; none when
    // it sleeps on nothing, or on something no thread owns.
    const auto behind = [&](pid_t thread) -> std::optional<Asleep> {
        const auto found = sleeps.find(thread);
        if (found == sleeps.end() || OwnedMutex(objects[found->second.object]) == nullptr) {
            return std::nullopt;
        }
        return found->second;
    };
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (const Sleeper& sleeper : objects[o].sleepers) {
            WaitChain& chain = chains_[o].emplace_back();
            std::set<pid_t> seen{sleeper.thread};
            for (const auto* owned = OwnedMutex(objects[o]); owned != nullptr;) {
                const pid_t owner = owned->ownerThread;
                ChainLink& link = chain.links.emplace_back();
                link.thread = owner;
                link.process = owned->owner;
                const auto found = sleeps.find(owner);
                if (found != sleeps.end()) link.waitsFor = found->second.object;
                if (!seen.insert(owner).second || !link.waitsFor) break;
                owned = OwnedMutex(objects[*link.waitsFor]);
            }
        }
    }
    // Each cycle once, from its lowest thread id.
    std::set<pid_t> looked;
    for (const auto& [start, unused] : sleeps) {
        // Followed until the chain ends, meets a thread looked at before, or comes round.
        std::vector<pid_t> path;
        pid_t thread = start;
        bool ended = false;
        while (!ended && looked.count(thread) == 0 &&
               std::find(path.begin(), path.end(), thread) == path.end()) {
            path.push_back(thread);
            const auto next = behind(thread);
            ended = !next;
            if (next) thread = OwnedMutex(objects[next->object])->ownerThread;
        }
        looked.insert(path.begin(), path.end());
        const auto round = std::find(path.begin(), path.end(), thread);
        if (ended || round == path.end()) continue;
        std::vector<pid_t> cycle(round, path.end());
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        const bool confirmed =
            before != nullptr && std::all_of(cycle.begin(), cycle.end(), [&](pid_t member) {
                const Asleep where = *behind(member);
                return FoundBefore(*before, objects[where.object],
                                   objects[where.object].sleepers[where.sleeper]);
            });
        if (!confirmed) continue;
        std::string line = "deadlock: ";
        for (std::size_t k = 0; k < cycle.size(); ++k) {
            const Asleep where = *behind(cycle[k]);
            const Sleeper& sleeper = objects[where.object].sleepers[where.sleeper];
            line += (k == 0 ? "" : ", owned by ") +
                    DescribeThread(sleeper.thread, sleeper.process) +
                    (k == 0 ? " waits for " : ", which waits for ") +
                    DescribeObject(objects[where.object]);
            chains_[where.object][where.sleeper].deadlocked = true;
        }
        deadlocks_.push_back(line + ", owned by thread " + std::to_string(cycle.front()));
    }
}

bool WaitChains::DamageConfirmed(std::size_t object, const std::string& damage) const {
    if (before_ == nullptr) return false;
    const ObjectView& now = objects_[object];
    return std::any_of(before_->begin(), before_->end(), [&](const ObjectView& earlier) {
        return earlier.name == now.name &&
               std::find(earlier.damagedRecords.begin(), earlier.damagedRecords.end(), damage) !=
                   earlier.damagedRecords.end();
    });
}
