/*
 * The named event (common/linux/events.cpp): auto-reset by default, manual-reset
 * with -DMANUAL.
 *
 * Manual: one word, SIGNALLED | SLEEPERS | sets << 2. Two waiters wait once
 * each, timed or not; the setter sets twice in a row, resets, sets and
 * resets. A sleeper may also wake spuriously once in a run.
 *
 * Auto: the word, SIGNALLED | MAYBE (the announcement counter as flags,
 * below), and three sleeper places. Three waiters, each a process of its own,
 * wait once each (waiter 1 timed or not); waiter 3's process may be killed at
 * any step (Killer), leaving its place as it was. The setter sets, waits with
 * 0 ms itself, sets twice in a row, then resets. A live waiter's sleep ends at
 * each slice, after which it looks for releases left with gone holders. With
 * -DPAIR waiter 1 is left out, for the LTL check.
 *
 * Checks (asserts):
 *   auto    units are conserved in every state (a Set makes at most one, the
 *           signal or a grant, and each releases one waiter, or a Reset takes
 *           it back, or, handed on from a gone holder, it merges into a signal
 *           already there): one set releases at most one waiter, and a gone
 *           waiter's release is never lost; the signal never stands beside an
 *           announced waiting place; a set that grants a place of a process
 *           already gone has handed the release on when it returns.
 *   manual  a waiter released by a Set it did not see signalled started
 *           before that Set; every waiter asleep at a Set is released, even if a
 *           Reset follows at once.
 * LTL (./pan -a -f): units_reach_sleepers: manual, no waiter stays asleep while
 * the event is signalled; auto, the untimed live waiter does not wait for ever
 * while the event is signalled, its place is granted or a gone waiter's place
 * holds a release.
 *
 * Faults put back (auto):
 *   -DNO_RECOVERY          a gone holder's places are never taken back (the
 *                          old limit): a set hands its release to the dead
 *                          waiter and a live one waits beside it;
 *   -DDROP_GRANT           a gone holder's granted place is freed without its
 *                          release being handed on: a set is lost;
 *   -DNO_WAKE_CHECK        a set whose wake found nobody asleep in the place it
 *                          granted does not look whether its holder is gone;
 *   -DANNOUNCE_WITHOUT_COUNT  a waiter's announcement does not move the word
 *                          once MAYBE is set: a set that searched before the
 *                          claim signals the event beside the announced place;
 *   -DGIVE_UP_BLINDLY      a waiter that finds the event signalled as it
 *                          announces frees its place without looking: a
 *                          release granted to it meanwhile is lost.
 */

#define SIGNALLED 1
#define FREE 0

byte word;
bool queued[4]; /* waiters 1-3 in the kernel's futex queue */

/* Ghosts, for the properties only (manual). */
byte setsDone; /* Sets that signalled the event */
bool mustRelease[3]; /* asleep at a Set */
bool got[3];
bool finished[3];
bool setterDone;

#ifdef MANUAL

#define SLEEPERS 2
#define UNIT 4
#define COUNT(w) ((w) >> 2)

/* FUTEX_WAIT(word, val); an untimed sleep may last for ever. */
inline futex_wait(val) {
    if
    :: atomic { word == val -> queued[me] = true }
end_asleep:
       if
       :: !queued[me]
       :: atomic { timed && queued[me] -> queued[me] = false; expired = true }
       fi
    :: else -> skip /* the word changed: returns at once */
    fi
}

/* EventKernelObject::Wait, manual reset. */
proctype Waiter(byte me) {
    byte w, start, seenSets;
    bool timed, expired;
    if :: timed = true :: skip fi;
    atomic { w = word; seenSets = setsDone }
    start = COUNT(w);
    do
    :: w & SIGNALLED -> break
    :: COUNT(w) != start -> assert(setsDone != seenSets); break /* a set came and went */
    :: else ->
       if
       :: (w & SLEEPERS) == 0 ->
          atomic {
              if
              :: word == w -> word = w | SLEEPERS; w = word
              :: else -> w = 0 /* CAS failed */
              fi
          }
       :: else -> skip
       fi;
       if
       :: w == 0 -> w = word
       :: else ->
          futex_wait(w);
          w = word;
          if
          :: expired && (w & SIGNALLED) == 0 && COUNT(w) == start ->
             assert(!mustRelease[me]); goto out /* timed out */
          :: else -> skip
          fi
       fi
    od;
    got[me] = true;
out:
    finished[me] = true
}

/* Set, manual reset: the CAS bumps the set count and clears SLEEPERS. */
inline set_event() {
    do
    :: w = word;
       if
       :: w & SIGNALLED -> break
       :: else ->
          atomic {
              if
              :: word == w ->
                 word = ((COUNT(w) + 1) << 2) | SIGNALLED;
                 setsDone++;
                 mustRelease[1] = mustRelease[1] || queued[1];
                 mustRelease[2] = mustRelease[2] || queued[2];
                 w = w | UNIT /* marks success; COUNT is not read again */
              :: else -> skip
              fi
          }
          if
          :: w & UNIT ->
             if :: w & SLEEPERS -> atomic { queued[1] = false; queued[2] = false } :: else -> skip fi;
             break
          :: else -> skip
          fi
       fi
    od
}

#else

/* Auto reset. The word: SIGNALLED | MAYBE; the code's announcement counter
 * is moved[], one flag per process that may hand a release on, set by every
 * announcement and cleared by that process as it reads the word before a
 * search (a counter that never comes round). A place: FREE, or its claim's
 * holder << 2 | WAITING or GRANTED; each waiter is a process of its own
 * (holders 1-3; the setter is 0) with one wait, so its holder alone tells its
 * claim apart. A compare-and-swap loop whose load only seeds the swap is one
 * atomic step here. */
#define MAYBE 2
#define WAITING 1
#define GRANTED 2
#define STATE(v) ((v) & 3)
#define HOLDER(v) ((v) >> 2)
#define NONE 3

byte places[3];
bool alive[4] = true;
bool numberTaken[4]; /* the number's lock, taken by a recoverer of a gone holder */
bool kill;           /* set once by Killer: waiter 3's process dies at its next step */
bool searching[4];   /* process i is in a search for a waiting place */
bool moved[4];       /* an announcement came since process i began its search */

/* Ghosts, for the properties only. */
/* Releases made by Sets and not yet consumed: given, less those a waiter took,
 * a Reset took back, a hand-on merged into a signal already there, or a
 * recovery holds between taking one back and handing it on. */
byte balance;
bool announced[3];  /* the place's waiter has announced itself */
bool waiting[4];    /* a wait in progress */

#define ANNOUNCED_WAITING(p) (announced[p] && STATE(places[p]) == WAITING)
/* Units are conserved: each release a Set made is the signal or in a granted
 * place until a waiter takes it or a Reset takes it back (a release handed on
 * from a gone holder may merge into a signal already there); so one set
 * releases at most one waiter, and none is lost. Checked after every step that
 * changes a release. */
#define CONSERVED \
    assert(balance == (word & SIGNALLED) + (STATE(places[0]) == GRANTED) + \
                          (STATE(places[1]) == GRANTED) + (STATE(places[2]) == GRANTED))
/* The signal never stands beside an announced waiting place. Checked after
 * every step that sets the signal. */
#define ALONE_SIGNALLED \
    assert(!ANNOUNCED_WAITING(0) && !ANNOUNCED_WAITING(1) && !ANNOUNCED_WAITING(2))
#define GRANTED_TO_GONE(p) (STATE(places[p]) == GRANTED && !alive[HOLDER(places[p])])
#define ALL_MOVED moved[0] = moved[0] || searching[0]; moved[1] = moved[1] || searching[1]; \
                  moved[2] = moved[2] || searching[2]; moved[3] = moved[3] || searching[3]

/* FUTEX_WAIT(places[p], val) by waiter `me`: until woken; or, for a live
 * waiter, as a slice ends (a named wait's sleep is cut into slices); or at a
 * timed wait's deadline. */
inline place_wait(p, val) {
    if
    :: atomic { places[p] == val -> queued[me] = true }
end_asleep:
       if
       :: !queued[me]
       :: atomic { me != 3 && queued[me] -> queued[me] = false; sliceEnded = true }
       :: atomic { timed && queued[me] -> queued[me] = false; expired = true }
       fi
    :: else -> skip /* the place changed: returns at once */
    fi
}

/* FUTEX_WAKE(places[p], 1), returning how many it woke. */
inline wake_place(p, n) {
    atomic {
        n = 0;
        if
        :: queued[p + 1] -> queued[p + 1] = false; n = 1
        :: else -> skip
        fi
    }
}


/* GrantWaiting: grants a waiting place, or none; `handed` is the place, or
 * NONE. The code's search goes round from where the last grant left off;
 * here any waiting place may be the one, in one step: a place claimed as the
 * code's search passes it counts as claimed after the step, and the word's
 * final swap then finds its announcement. */
inline grant_waiting() {
    atomic {
        if
        :: STATE(places[0]) == WAITING -> handed = 0
        :: STATE(places[1]) == WAITING -> handed = 1
        :: STATE(places[2]) == WAITING -> handed = 2
        :: else -> handed = NONE
        fi;
        if
        :: handed != NONE ->
           grantee = HOLDER(places[handed]); places[handed] = places[handed] - WAITING + GRANTED;
           grantedToGone = !alive[grantee]; balance++; CONSERVED
        :: else -> skip
        fi
    }
}

/* HandRelease: nothing (signalled), the signal (MAYBE clear), a grant, or the
 * signal with MAYBE cleared in one swap of the word as it was read before the
 * search, which fails if a waiter announced itself meanwhile. */
inline hand_release() {
    handed = NONE;
    do
    :: atomic {
           if
           :: word & SIGNALLED -> done = true /* a Set makes nothing; a hand-on merges */
           :: word == 0 -> word = SIGNALLED; balance++; done = true; CONSERVED; ALONE_SIGNALLED
           :: word == MAYBE -> searching[me] = true; moved[me] = false
           fi
       }
       if :: done -> break :: else -> skip fi;
       grant_waiting();
       if :: handed != NONE -> break :: else -> skip fi;
       atomic {
           if
           :: word == MAYBE && !moved[me] -> word = SIGNALLED; balance++; done = true; CONSERVED; ALONE_SIGNALLED
           :: else -> skip
           fi
       }
       if :: done -> break :: else -> skip fi
    od;
    done = false; searching[me] = false; moved[me] = false
}

/* ReleaseSleepers: frees every place of gone holder h (its own one here),
 * handing on the release it held, if any (with -DDROP_GRANT, dropping it). */
inline release_sleepers(h) {
    atomic {
        v = places[h - 1];
        if
        :: v != FREE && HOLDER(v) == h ->
           places[h - 1] = FREE; announced[h - 1] = false;
#ifndef DROP_GRANT
           if :: STATE(v) == GRANTED -> balance-- :: else -> v = 0 fi
#else
           v = 0
#endif
           ;CONSERVED
        :: else -> v = 0
        fi
    }
    if
    :: v != 0 ->
       v = 0;
       hand_release();
       if :: handed != NONE -> wake_place(handed, n) :: else -> skip fi;
       handed = 0; grantee = 0; grantedToGone = false; n = 0
    :: else -> skip
    fi
}

/* RecoverGoneHolders: while a place of another holder (granted only, or any)
 * belongs to a gone holder whose number nobody has taken (SharedRegion::
 * RecoverIfGone tries the number's lock), take the number, give back what it
 * holds and let go. Finding such a place and trying its number are one step
 * here. With -DNO_RECOVERY nobody ever does (the old limit). */
#define RECOVERABLE(h, grantedOnly) \
    (h != me && !alive[h] && !numberTaken[h] && places[h - 1] != FREE && \
     HOLDER(places[h - 1]) == h && (!grantedOnly || STATE(places[h - 1]) == GRANTED))
inline recover_gone(grantedOnly) {
    recovered = false;
    do
    :: atomic {
           if
#ifndef NO_RECOVERY
           :: RECOVERABLE(3, grantedOnly) -> h = 3; numberTaken[3] = true
#endif
           :: else -> h = 0
           fi
       }
       if
       :: h != 0 -> release_sleepers(h); numberTaken[h] = false; recovered = true
       :: else -> break
       fi
    od;
    h = 0
}

/* EventKernelObject::WaitAuto and SleepInPlace for waiter `me` (holder me);
 * `zero` for a 0 ms wait (the setter's), which takes the signal only. */
inline wait_auto(me, zero) {
    waiting[me] = true;
    p = me - 1;
    claim = me * 4 + WAITING;
start:
    /* Take the signal; else claim a place (a 0 ms wait does not): the code's
     * lowest free one, here each waiter's own, as which place a wait has makes
     * no difference (a set may grant any). The code looks for releases left
     * with gone holders in between; here the 0 ms wait does, after this step,
     * and the others at each slice end, which comes to the same. */
    atomic {
        if
        :: word & SIGNALLED -> word = word & ~SIGNALLED; balance--; gotIt = true; CONSERVED
        :: else -> if :: !zero -> places[p] = claim :: else -> skip fi
        fi
    }
    if :: gotIt -> goto finish :: else -> skip fi;
    if
    :: zero ->
       recover_gone(true);
       if :: recovered -> recovered = false; goto start :: else -> goto finish fi
    :: else -> skip
    fi;
    /* Announce while the event is not signalled; signalled, give the place up
     * and start again, unless it was granted meanwhile. */
    atomic {
        if
        :: word & SIGNALLED ->
#ifdef GIVE_UP_BLINDLY
           places[p] = FREE; announced[p] = false; gaveUp = true; CONSERVED
#else
           if :: places[p] == claim -> places[p] = FREE; gaveUp = true :: else -> skip fi
#endif
        :: else ->
#ifdef ANNOUNCE_WITHOUT_COUNT
           if /* the word moves only when MAYBE was clear */
           :: (word & MAYBE) == 0 -> ALL_MOVED
           :: else -> skip
           fi;
#else
           ALL_MOVED;
#endif
           word = word | MAYBE; announced[p] = true
        fi
    }
    if :: gaveUp -> gaveUp = false; goto start :: else -> skip fi;
    /* Sleep in the place until it is granted, or the deadline. */
    do
    :: atomic { places[p] == claim + GRANTED - WAITING -> places[p] = FREE; announced[p] = false; balance--; CONSERVED }
       break
    :: atomic { places[p] == claim && expired -> places[p] = FREE; announced[p] = false }
       break
    :: places[p] == claim && !expired ->
       place_wait(p, claim);
       if :: sliceEnded -> sliceEnded = false; recover_gone(true); recovered = false :: else -> skip fi
    od;
finish:
    waiting[me] = false
}

proctype Waiter(byte me) {
    byte v, p, h, claim, handed, grantee, n;
    bool timed, expired, sliceEnded, gaveUp, done, recovered, grantedToGone, gotIt;
    if :: me == 1 -> timed = true :: skip fi;
    {
        wait_auto(me, false)
    } unless {
        /* Its process is killed: the kernel takes it out of the futex queue and
         * drops its number lock (alive false). */
        atomic { kill && me == 3 -> alive[3] = false; queued[3] = false; waiting[3] = false }
    }
}

/* Kills waiter 3's process at any step of it, or never. */
active proctype Killer() {
    if :: kill = true :: skip fi
}

/* SetAuto: hand the release, wake the granted place's sleeper; a wake that
 * found nobody for another process's place looks for gone holders (with
 * -DNO_WAKE_CHECK, it does not). Then a release granted to a thread already
 * gone is not left with it when the set returns (unless another's recovery
 * holds that number). */
inline set_event() {
    grantedToGone = false;
    hand_release();
    if
    :: handed != NONE ->
       setPlace = handed; setGrantee = grantee; setToGone = grantedToGone;
       wake_place(setPlace, n);
#ifndef NO_WAKE_CHECK
       if :: n == 0 && setGrantee != me -> recover_gone(true); recovered = false :: else -> skip fi;
#endif
       assert(!setToGone || places[setPlace] != setGrantee * 4 + GRANTED || numberTaken[setGrantee]);
       setPlace = 0; setGrantee = 0; setToGone = false
    :: else -> skip
    fi;
    handed = 0; grantee = 0; grantedToGone = false; n = 0
}

#endif

/* Reset: fetch_and(~SIGNALLED); a granted place's release stays its wait's. */
inline reset_event() {
    atomic {
#ifndef MANUAL
        if :: word & SIGNALLED -> balance-- :: else -> skip fi;
#endif
        word = word & ~SIGNALLED;
#ifndef MANUAL
        CONSERVED
#endif
    }
}

active proctype Setter() {
#ifdef MANUAL
    byte w;
    set_event();
    set_event();
    reset_event();
    set_event();
    reset_event();
#else
    byte me, v, p, h, claim, handed, grantee, n, setPlace, setGrantee;
    bool timed, expired, sliceEnded, gaveUp, done, recovered, grantedToGone, setToGone, gotIt;
    set_event();
    wait_auto(me, true);
    set_event();
    set_event();
    reset_event();
#endif
    setterDone = true
}

#ifdef MANUAL
/* One spurious wake-up in a run, of either sleeper, or none. */
active proctype Spurious() {
    if
    :: atomic { queued[1] -> queued[1] = false }
    :: atomic { queued[2] -> queued[2] = false }
    :: skip
    fi
}

/* Once nothing more can happen, every promised release has happened. */
active proctype Settled() {
    atomic {
        setterDone && (finished[1] || queued[1]) && (finished[2] || queued[2]) ->
        assert(!mustRelease[1] || got[1]);
        assert(!mustRelease[2] || got[2])
    }
}

init {
    atomic { run Waiter(1); run Waiter(2) }
}

/* The event is signalled: word & SIGNALLED in LTL. Not asleep for ever then. */
#define AVAILABLE (word == SIGNALLED || word == SIGNALLED + UNIT || word == SIGNALLED + 2 * UNIT)
#define NOT_STRANDED(i) (<> (!queued[i] || !AVAILABLE))
#define UNITS_REACH [] (NOT_STRANDED(1) && NOT_STRANDED(2))
#else
/* With -DPAIR, waiter 1 is left out (for the liveness check, whose search
 * would not fit in memory with it). */
init {
#ifdef PAIR
    atomic { run Waiter(2); run Waiter(3) }
#else
    atomic { run Waiter(1); run Waiter(2); run Waiter(3) }
#endif
}

/* Something waiter i could have: the signal, its own granted place, or a
 * release left in a gone waiter's place. */
#define AVAILABLE_TO(i) ((word & SIGNALLED) || GRANTED_TO_GONE(0) || GRANTED_TO_GONE(1) || \
                         GRANTED_TO_GONE(2) || places[0] == i * 4 + GRANTED || \
                         places[1] == i * 4 + GRANTED || places[2] == i * 4 + GRANTED)
#define SERVED(i) ([] ((waiting[i] && AVAILABLE_TO(i)) -> <> (!waiting[i] || !AVAILABLE_TO(i))))
/* Waiter 2, untimed (waiter 1, when untimed, is its copy). */
#define UNITS_REACH SERVED(2)
#endif

ltl units_reach_sleepers { UNITS_REACH }
