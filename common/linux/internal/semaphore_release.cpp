// The release under the release lock: of several units, of one whose caller
// asks for the count before it, and of one that its caller did not take.
//
// It sets aside (reserves) the tokens it gives back: the caller's own units
// first, then others' or absent ones. A reserved token is not free and only
// the holder of the release lock changes it, so no take, release or recovery
// can make the count pass the maximum meanwhile. Takes and the lock-free
// releases of single units go on beside it.
//
// Its instant: a release that needs the count (asked for, or to refuse)
// looks at every token in passes until a pass finds every word as the pass
// before left it. A word that comes back to what it was has counted a change
// (semaphore_state.h), so every token then held that word at the instant
// between the two passes:
// the count it reports is the count at that instant, a refusal holds at that
// instant, and its units, reserved since before it, were not free then. A
// release that asks for nothing takes effect when its last reservation is
// made. Releases under the lock take turns, and the lock-free release of a
// unit takes effect at its one swap, so the counts that releases report are
// those of one order of every release and every wait that obtained a unit.
// (The frees follow the instant by a few instructions. A wait that gives up
// in between, after another thread has changed the count in between as well,
// saw no count of that order; waits that give up are not ordered otherwise
// either, since a wait's look at the tokens is not one instant.)
//
// The passes end however busy the semaphore: once two passes found changes
// made by others, every pass also reserves (holds) every unit others have and
// every absent token, so that only takes of free tokens can change a word,
// and each unit so taken is held at the next pass that sees it. Held units go
// back to their earlier values at the end; their holders' releases wait for
// the lock meanwhile.
//
// A releaser that dies holding the lock leaves reservations, which the next
// holder of the lock puts back first (UndoReservations): the release did not
// happen, unless it had begun to free, and is then partly done.
#include <cstdint>
#include <vector>

#include "linux/internal/semaphore_state.h"

namespace linux_layer {

namespace {

enum class Role : unsigned char { kNone, kGiven, kHeld };

}  // namespace

bool ReleaseUnderLock(SemaphoreState& semaphore, std::uint32_t mine, std::uint32_t units,
                      LONG* previous) {
    const std::uint32_t total = Units(semaphore);
    // More than the maximum fails whatever the count.
    if (units > total) return false;
    ReleaseSection section(semaphore);
    // Each token's word as the last pass found it, or as this release made it.
    std::vector<std::uint32_t> seen(total);
    std::vector<Role> roles(total, Role::kNone);
    std::uint32_t given = 0;
    int unsettled = 0;
    bool holding = false;
    const auto reserve = [&](std::uint32_t i, Role role) {
        const std::uint32_t reserved = Next(seen[i], Code(seen[i]) | kReserved);
        if (!semaphore.tokens[i].compare_exchange_strong(seen[i], reserved)) return false;
        seen[i] = reserved;
        roles[i] = role;
        return true;
    };
    for (bool first = true;; first = false) {
        bool changedByOthers = false;
        bool changedHere = false;
        for (std::uint32_t i = 0; i < total; ++i) {
            const std::uint32_t word = semaphore.tokens[i].load();
            if (!first && word != seen[i]) changedByOthers = true;
            seen[i] = word;
        }
        // The caller's own units first, then any other unit or absent token.
        for (const bool own : {true, false}) {
            for (std::uint32_t i = 0; i < total && given < units; ++i) {
                if (own && Code(seen[i]) != mine) continue;
                if (roles[i] == Role::kHeld) {
                    roles[i] = Role::kGiven;
                    ++given;
                } else if (roles[i] == Role::kNone && Plain(seen[i]) != kFree &&
                           !IsReserved(seen[i])) {
                    if (reserve(i, Role::kGiven)) {
                        ++given;
                        changedHere = true;
                    } else {
                        changedByOthers = true;
                    }
                }
            }
        }
        if (holding) {
            for (std::uint32_t i = 0; i < total; ++i) {
                if (roles[i] != Role::kNone || Plain(seen[i]) == kFree || IsReserved(seen[i])) {
                    continue;
                }
                if (reserve(i, Role::kHeld)) {
                    changedHere = true;
                } else {
                    changedByOthers = true;
                }
            }
        }
        const bool settled = !first && !changedByOthers && !changedHere;
        if (given == units && (previous == nullptr || settled)) break;
        if (settled) {
            // Every unit not free is one this release set aside to give, and
            // they are too few: the count then was above maximum - units.
            for (std::uint32_t i = 0; i < total; ++i) {
                if (roles[i] != Role::kNone) {
                    semaphore.tokens[i].store(Next(seen[i], Code(seen[i])));
                }
            }
            return false;
        }
        if (changedByOthers && ++unsettled >= 2) holding = true;
    }
    LONG free = 0;
    bool foreign = false;
    for (std::uint32_t i = 0; i < total; ++i) {
        if (roles[i] == Role::kNone && Plain(seen[i]) == kFree) ++free;
        if (roles[i] == Role::kGiven && Code(seen[i]) != mine) foreign = true;
    }
    // Under the lock, where every recovery reads it: no recovery can read
    // lockStyle before this and give back a dead holder's units after it.
    if (foreign) semaphore.lockStyle.store(0);
    for (std::uint32_t i = 0; i < total; ++i) {
        if (roles[i] == Role::kNone) continue;
        // Only the holder of the lock changes a reserved token.
        assert(semaphore.tokens[i].load() == seen[i]);
        semaphore.tokens[i].store(Next(seen[i], roles[i] == Role::kGiven ? kFree : Code(seen[i])));
    }
    if (previous != nullptr) *previous = free;
    return true;
}

}  // namespace linux_layer
