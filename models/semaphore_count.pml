/*
 * The semaphore's release under the release lock and the count it reports
 * (common/linux/internal/semaphore_release.cpp), beside the lock-free takes
 * and releases of single units (semaphores.cpp's TryTake and FreeOne).
 *
 * Two tokens. A word is code | RES | changes << 4: the code ABSENT, FREE or
 * TAKEN(h), RES when a release under the lock has set the token aside, and
 * a count of the times the word was freed or changed under the lock (a take
 * counts nothing), round after eight, more than any run makes. The release looks at
 * both tokens in passes, reserves what it gives (the caller's own unit
 * first), holds others' units once two passes have found changes made by
 * others, and takes effect at the instant between the last two passes once
 * a pass finds every word as the pass before left it.
 *
 * Runs:
 *   (default)  holder 1 gives back its unit (token 0) asking for the count,
 *              while holder 2 twice takes the free unit (token 1) and gives
 *              it back without the lock.
 *   TWO        holders 1 and 2 each hold a unit and give it back at once,
 *              both asking for the count (the count before both is 0).
 *   REFUSE     holder 3, which holds nothing, gives back a unit while holder
 *              1 twice gives its own unit back and takes a unit again
 *              without the lock: the release may be refused only at an
 *              instant when both units are free.
 *   HAND_OFF   holder 1 gives back its unit asking for the count, while
 *              holder 2 twice waits as a waiter that barges while the units
 *              go to the sleepers (semaphores.cpp's KeptUnlessHandedOff): it
 *              takes the free unit and, if the hand-off stands, gives it back
 *              at once without the lock; one it cannot give back so (the
 *              release holds it) it keeps, and gives back later as its
 *              holder. At the end holder 2 holds nothing.
 *
 * Checks (safety): the count a release reports is the count at its instant,
 * when no other release under the lock was between its instant and its
 * frees; a refusal comes only where the count at its instant leaves no room;
 * TWO: the two counts told differ (one order of the releases gives them);
 * no deadlock.
 *
 * Faults put back (spin -D...):
 *   SINGLE_PASS      one look at the tokens, as the count before a release
 *                    was read: a unit that moves during the look gives a
 *                    count no instant had.
 *   REFUSAL_IN_ONE_LOOK  the same one look in the REFUSE run: a release that
 *                    the count always allowed is refused.
 *   NO_CHANGE_COUNT  words without their change count: two passes that find
 *                    a unit free do not see it taken and given back in
 *                    between (default).
 *   NO_LOCK          releases that ask for the count do not take the
 *                    release lock: both are told 0 (TWO).
 *   GIVE_BACK_BLINDLY  the waiter takes its give-back for done whether or not
 *                    its unit was freed: a unit the release held stays taken
 *                    by a waiter that no longer has it (HAND_OFF).
 */

#ifdef REFUSAL_IN_ONE_LOOK
#define SINGLE_PASS
#define REFUSE
#endif

#define NTOK 2
#define ABSENT 0
#define FREE 1
#define TAKEN(h) (1 + (h))
#define RES 8

#define CODE(w) ((w) & 7)
#define PLAIN(w) ((w) & 15)
#define RESERVED(w) (((w) & RES) != 0)
#ifdef NO_CHANGE_COUNT
#define NEXT(w, plain) (plain)
#else
#define NEXT(w, plain) ((((((w) >> 4) + 1) % 8) << 4) | (plain))
#endif
/* A take keeps the count of the free word it replaces. */
#define TAKEN_FROM(w, code) (((w) & 112) | (code))

/* The count: tokens free and not set aside. */
#define FREE_COUNT ((PLAIN(tok[0]) == FREE) + (PLAIN(tok[1]) == FREE))

#define NONE 0
#define GIVEN 1
#define HELD 2

byte tok[NTOK];
byte releaseLock;    /* who holds it, 0 if nobody */
byte pending;        /* units of a release between its instant and its frees */
byte told[4] = 255;  /* the count each holder's release reported */
byte doneCount;

/* SemaphoreKernelObject::TryTake: sets `took`. */
inline try_take() {
    i = 0;
    do
    :: i < NTOK && !took ->
       w = tok[i];
       if
       :: PLAIN(w) == FREE ->
          atomic { if :: tok[i] == w -> tok[i] = TAKEN_FROM(w, TAKEN(me)); took = true :: else -> skip fi }
       :: else -> skip
       fi;
       i++
    :: else -> break
    od;
    i = 0; w = 0
}

/* FreeOwnUnit, lock-free: sets `freed`. */
inline free_own() {
    i = 0;
    do
    :: i < NTOK && !freed ->
       w = tok[i];
       if
       :: PLAIN(w) == TAKEN(me) ->
          atomic { if :: tok[i] == w -> tok[i] = NEXT(w, FREE); freed = true :: else -> skip fi }
       :: else -> skip
       fi;
       i++
    :: else -> break
    od;
    i = 0; w = 0
}

/* The lock-free release of one's own unit; a unit set aside by a release
 * under the lock is waited for (the code's counted path then runs after it). */
inline give_back_own() {
    free_own();
    if
    :: !freed ->
       atomic { releaseLock == 0 -> releaseLock = me };
       free_own();
       releaseLock = 0
    :: else -> skip
    fi;
#ifndef REFUSE
    /* Its unit, held a moment by a release under the lock, is back. */
    assert(freed);
#endif
    freed = false
}

/* A holder that takes a unit and gives it back, twice, without the lock. */
proctype Churner(byte me) {
    byte i, w, round;
    bool took, freed;
    do
    :: round < 2 ->
       try_take();
       if :: took -> give_back_own(); took = false :: else -> skip fi;
       round++
    :: else -> break
    od
}

/* A holder that gives back its own unit and takes one again, twice. */
proctype Returner(byte me) {
    byte i, w, round;
    bool took, freed;
    do
    :: round < 2 ->
       give_back_own();
       do :: try_take(); if :: took -> took = false; break :: else -> skip fi od;
       round++
    :: else -> break
    od
}

/* A waiter that barges while the hand-off may stand, twice: the unit it
 * took goes back at once when the hand-off stands and the lock-free give-back
 * frees it; else it is the waiter's, given back as any holder does. */
proctype Barger(byte me) {
    byte i, w, round;
    bool took, freed;
    do
    :: round < 2 ->
       try_take();
       if
       :: took ->
          if
          :: true -> /* the hand-off stands */
             free_own();
#ifdef GIVE_BACK_BLINDLY
             freed = true;
#endif
             if :: freed -> took = false; freed = false :: else -> skip fi
          :: true -> skip /* it does not: the waiter keeps the unit */
          fi;
          if :: took -> give_back_own(); took = false :: else -> skip fi
       :: else -> skip
       fi;
       round++
    :: else -> break
    od;
    doneCount++
}

/* The pass's reservation of token i as `role`, one compare-and-swap. */
inline reserve(role) {
    atomic {
        if
        :: tok[i] == seen[i] -> tok[i] = NEXT(seen[i], CODE(seen[i]) | RES); seen[i] = tok[i];
           roles[i] = role; here = true
        :: else -> seen[i] = tok[i]; byOthers = true
        fi
    }
}

/* ReleaseUnderLock(me, units), reporting the count when `asks`. */
proctype Counted(byte me; byte units; bool asks) {
    byte seen[NTOK], roles[NTOK];
    byte i, w, given, unsettled, c, star, pendingAtStar, own;
    bool first = true, byOthers, here, settled, holding, refused;
#ifndef NO_LOCK
    atomic { releaseLock == 0 -> releaseLock = me };
#endif
    do
    :: byOthers = false; here = false;
       /* Every token once. */
       i = 0;
       do
       :: i < NTOK ->
          w = tok[i];
          if :: !first && w != seen[i] -> byOthers = true :: else -> skip fi;
          seen[i] = w; i++
       :: else -> break
       od;
       /* The caller's own units first, then any other. */
       own = 1;
       do
       :: own < 2 ->
          i = 0;
          do
          :: i < NTOK && given < units ->
             if
             :: own == 1 && CODE(seen[i]) != TAKEN(me) -> skip
             :: else ->
                if
                :: roles[i] == HELD -> roles[i] = GIVEN; given++
                :: roles[i] == NONE && PLAIN(seen[i]) != FREE && !RESERVED(seen[i]) ->
                   reserve(GIVEN);
                   if :: roles[i] == GIVEN -> given++ :: else -> skip fi
                :: else -> skip
                fi
             fi;
             i++
          :: else -> break
          od;
          if :: own == 1 -> own = 0 :: else -> own = 2 fi
       :: else -> break
       od;
       if
       :: holding ->
          i = 0;
          do
          :: i < NTOK ->
             if
             :: roles[i] == NONE && PLAIN(seen[i]) != FREE && !RESERVED(seen[i]) -> reserve(HELD)
             :: else -> skip
             fi;
             i++
          :: else -> break
          od
       :: else -> skip
       fi;
#ifdef SINGLE_PASS
       /* The old way: what one look found is the count, at its end. */
       atomic { star = FREE_COUNT; pendingAtStar = pending };
       settled = true;
#else
       settled = !first && !byOthers && !here;
#endif
       if
       :: given == units && (!asks || settled) -> break
       :: given < units && settled -> refused = true; break
       :: else -> skip
       fi;
       if :: byOthers -> unsettled++; if :: unsettled >= 2 -> holding = true :: else -> skip fi :: else -> skip fi;
       first = false;
       /* The instant between this pass and the next. */
       atomic { star = FREE_COUNT; pendingAtStar = pending }
    od;
    c = (roles[0] == NONE && PLAIN(seen[0]) == FREE) + (roles[1] == NONE && PLAIN(seen[1]) == FREE);
    if
    :: refused ->
       /* The count at the instant left no room for these units. */
       assert(star + units > NTOK);
       i = 0;
       do
       :: i < NTOK -> if :: roles[i] != NONE -> tok[i] = NEXT(seen[i], CODE(seen[i])) :: else -> skip fi; i++
       :: else -> break
       od
    :: else ->
       if
       :: asks -> assert(c == star && pendingAtStar == 0); told[me] = c
       :: else -> skip
       fi;
       pending = pending + units;
       i = 0;
       do
       :: i < NTOK ->
          if
          :: roles[i] == GIVEN -> tok[i] = NEXT(seen[i], FREE)
          :: roles[i] == HELD -> tok[i] = NEXT(seen[i], CODE(seen[i]))
          :: else -> skip
          fi;
          i++
       :: else -> break
       od;
       pending = pending - units
    fi;
#ifndef NO_LOCK
    releaseLock = 0;
#endif
    doneCount++
}

init {
    atomic {
#if defined(TWO)
        tok[0] = TAKEN(1); tok[1] = TAKEN(2);
        run Counted(1, 1, true); run Counted(2, 1, true)
#elif defined(REFUSE)
        tok[0] = TAKEN(1); tok[1] = FREE;
        run Returner(1); run Counted(3, 1, false)
#elif defined(HAND_OFF)
        tok[0] = TAKEN(1); tok[1] = FREE;
        run Counted(1, 1, true); run Barger(2)
#else
        tok[0] = TAKEN(1); tok[1] = FREE;
        run Counted(1, 1, true); run Churner(2)
#endif
    }
#ifdef TWO
    doneCount == 2;
    assert(told[1] != told[2])
#endif
#ifdef HAND_OFF
    doneCount == 2;
    assert(PLAIN(tok[0]) != TAKEN(2) && PLAIN(tok[1]) != TAKEN(2))
#endif
}
