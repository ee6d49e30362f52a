/*
 * The named event (common/linux/events.cpp): auto-reset by default, manual-reset
 * with -DMANUAL. One word holds the state. Manual: SIGNALLED | SLEEPERS |
 * sets << 2. Auto: SIGNALLED | sleepers << 1 | grants << 3 | epoch << 5 (the
 * code's 10-, 10- and 11-bit fields, narrowed to what two waiters and three
 * sets need).
 *
 * Two waiters wait once each, timed or not. Auto: the setter sets, waits with
 * 0 ms itself, sets twice in a row, then resets. Manual: the setter sets twice
 * in a row, resets, sets and resets. A sleeper may also wake spuriously once
 * in a run.
 *
 * Checks (asserts):
 *   auto    units are conserved in every state (a Set makes at most one, the
 *           signal or a grant, and each releases one waiter or is taken back
 *           by a Reset); grants <= sleepers, and the signal only with every
 *           sleeper covered by a grant; a grant is taken only by a sleeper
 *           that was counted at a Set that gave one, never by a waiter that
 *           started after it (the setter's own wait included); after a Reset
 *           that finds nobody asleep, nothing is left to take; every grant is
 *           taken; without EPOCH_WRAP, a sleeper no Set has come after
 *           never finds every sleeper covered.
 *   manual  a waiter released by a Set it did not see signalled started
 *           before that Set; every waiter asleep at a Set is released, even if a
 *           Reset follows at once.
 * LTL (./pan -a -f): units_reach_sleepers, no waiter stays asleep while the
 * event is signalled (manual) or a grant is left (auto).
 *
 * Faults put back (auto only):
 *   -DPLANTED_FAULT       the first design's Set, fetch_or SIGNALLED then
 *                         FUTEX_WAKE(1), whose signal a Reset takes from the
 *                         waiter it woke;
 *   -DSIGNAL_BEFORE_GRANT a sleeper takes the signal before a grant: after two
 *                         Sets its own grant outlives the Reset (issue fault 4);
 *   -DBARGING_GRANT       any waiter takes a grant, as the anonymous grants
 *                         did: the setter's own wait takes the release it
 *                         handed to the sleeper (fault 7);
 *   -DEPOCH_ONLY          (with -DEPOCH_WRAP) a sleeper eligible only once it
 *                         has seen the epoch move: after the wrap one that
 *                         has not looked since takes itself for a new one,
 *                         times out and leaves its grant without a sleeper.
 * -DEPOCH_WRAP gives the epoch two values: two grant-giving Sets bring it
 * round, as 2048 do in the code while a sleeper's process is stopped.
 * Without it the epoch never comes round.
 */

#define SIGNALLED 1
#define SLEEPERS 2
#define UNIT 4
#define COUNT(w) ((w) >> 2)

byte word;
bool queued[3]; /* waiters 1 and 2 in the kernel's futex queue */

/* Ghosts, for the properties only. */
byte given;    /* units a Set made */
byte taken;    /* units a waiter consumed */
byte revoked;  /* units a Reset took back */
byte mustGive; /* Sets whose FUTEX_WAKE(1) woke a sleeper */
byte setsDone; /* manual: Sets that signalled the event */
bool mustRelease[3]; /* manual: asleep at a Set */
bool got[3]; /* 0 is the setter's own wait (auto) */
bool finished[3];
bool setterDone;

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

#ifdef MANUAL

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

#define SLEEPER 2
#define GRANT 8
#define EPOCH 32
#define SLEEPERS_OF(w) (((w) >> 1) & 3)
#define GRANTS_OF(w) (((w) >> 3) & 3)
#define EPOCH_OF(w) ((w) >> 5)
/* The epoch's values: the code's 2048, here 8, more than three Sets reach,
 * or 2 with -DEPOCH_WRAP. */
#ifdef EPOCH_WRAP
#define EPOCHS 2
#else
#define EPOCHS 8
#endif
#define NEXT_EPOCH(w) (((w) & (EPOCH - 1)) | (((EPOCH_OF(w) + 1) % EPOCHS) * EPOCH))

bool registered[3]; /* ghost: counted as a sleeper (0 is the setter) */
bool covered[3];    /* ghost: counted at a Set that gave a grant */
byte grantsGiven;   /* ghost: Sets that gave a grant */
byte grantsTaken;

/* EventKernelObject::WaitAuto then SleepForGrant, for waiter `me`; `zero` for a
 * 0 ms wait (the setter's), whose sleep times out at once. A sleeper is
 * eligible once the epoch moved or every sleeper is covered. */
inline wait_auto(me, zero) {
    /* Take the signal only; else register (CAS sleepers + 1). */
    w = word;
    do
    :: w & SIGNALLED ->
       atomic { if :: word == w -> word = w & ~SIGNALLED; taken++; got[me] = true :: else -> w = word fi }
       if :: got[me] -> break :: else -> skip fi
#ifdef BARGING_GRANT
    :: (w & SIGNALLED) == 0 && GRANTS_OF(w) > 0 ->
       atomic {
           if
           :: word == w -> word = w - GRANT; assert(covered[me]); taken++; grantsTaken++; got[me] = true
           :: else -> w = word
           fi
       }
       if :: got[me] -> break :: else -> skip fi
#endif
    :: else ->
       atomic {
           if
           :: word == w -> word = w + SLEEPER; w = word; registered[me] = true
           :: else -> w = word
           fi
       }
       if :: registered[me] -> break :: else -> skip fi
    od;
    if
    :: registered[me] ->
       start = EPOCH_OF(w);
       do
       ::
#ifndef EPOCH_WRAP
          /* Without a wrap, a sleeper no Set has come after never finds every
           * sleeper covered: the grants clause only counts after a wrap. */
          assert(eligible || EPOCH_OF(w) != start || GRANTS_OF(w) < SLEEPERS_OF(w));
#endif
#ifdef EPOCH_ONLY
          eligible = eligible || EPOCH_OF(w) != start;
#else
          eligible = eligible || EPOCH_OF(w) != start || GRANTS_OF(w) >= SLEEPERS_OF(w);
#endif
          if
#ifdef SIGNAL_BEFORE_GRANT
          :: w & SIGNALLED ->
             atomic {
                 if
                 :: word == w -> word = (w & ~SIGNALLED) - SLEEPER; registered[me] = false; taken++; got[me] = true
                 :: else -> w = word
                 fi
             }
             if :: got[me] -> break :: else -> skip fi
#endif
          :: eligible && GRANTS_OF(w) > 0 ->
             atomic {
                 if
                 :: word == w ->
                    word = w - SLEEPER - GRANT; assert(covered[me]);
                    registered[me] = false; taken++; grantsTaken++; got[me] = true
                 :: else -> w = word
                 fi
             }
             if :: got[me] -> break :: else -> skip fi
          :: else ->
             if
             :: expired ->
                atomic { if :: word == w -> word = w - SLEEPER; registered[me] = false :: else -> w = word fi }
                if :: !registered[me] -> break :: else -> skip fi
             :: else ->
                if :: zero -> expired = true :: else -> futex_wait(w) fi;
                w = word
             fi
          fi
       od
    :: else -> skip
    fi
}

proctype Waiter(byte me) {
    byte w, start;
    bool timed, expired, eligible;
    if :: timed = true :: skip fi;
    wait_auto(me, false);
    finished[me] = true
}

/* FUTEX_WAKE(word, 1), returning how many it woke: inside an atomic block. */
inline futex_wake_one(n) {
    if
    :: queued[1] -> queued[1] = false; n = 1
    :: queued[2] -> queued[2] = false; n = 1
    :: else -> n = 0
    fi
}

#ifdef PLANTED_FAULT
/* The first design's Set: fetch_or SIGNALLED, then wake one sleeper. */
inline set_event() {
    atomic {
        w = word; word = word | SIGNALLED;
        if :: (w & SIGNALLED) == 0 -> given++ :: else -> skip fi
    }
    if
    :: SLEEPERS_OF(w) > 0 -> atomic { futex_wake_one(n); mustGive = mustGive + n }
    :: else -> skip
    fi
}
#else
/* SetAuto: a grant and a new epoch while a sleeper is not covered, else the
 * signal; then the grant's wake of every sleeper (with -DWAKE_ONE, of one
 * when the swap saw one sleeper: a waiter that registers after the swap may
 * take that wake and not the grant). */
inline set_event() {
    w = word;
    do
    :: SLEEPERS_OF(w) > GRANTS_OF(w) ->
       atomic {
           if
           :: word == w ->
              word = NEXT_EPOCH(w) + GRANT; given++; grantsGiven++;
              covered[0] = covered[0] || registered[0];
              covered[1] = covered[1] || registered[1];
              covered[2] = covered[2] || registered[2];
              break
           :: else -> w = word
           fi
       }
    :: SLEEPERS_OF(w) <= GRANTS_OF(w) && (w & SIGNALLED) == 0 ->
       atomic { if :: word == w -> word = w | SIGNALLED; given++; w = 0; break :: else -> w = word fi }
    :: SLEEPERS_OF(w) <= GRANTS_OF(w) && (w & SIGNALLED) -> w = 0; break
    od;
    if
    :: w != 0 ->
       atomic {
#ifdef WAKE_ONE
           if
           :: SLEEPERS_OF(w) == 1 -> futex_wake_one(n)
           :: else -> queued[1] = false; queued[2] = false
           fi
#else
           queued[1] = false; queued[2] = false
#endif
       }
    :: else -> skip
    fi
}
#endif

/* In every state: units are conserved, no more grants than sleepers, and the
 * signal only with every sleeper covered. */
active proctype Conservation() {
    assert(given - taken - revoked == (word & SIGNALLED) + GRANTS_OF(word) &&
           GRANTS_OF(word) <= SLEEPERS_OF(word) &&
           ((word & SIGNALLED) == 0 || GRANTS_OF(word) == SLEEPERS_OF(word)))
}

#endif

/* Reset: fetch_and(~SIGNALLED); never touches the count. */
inline reset_event() {
    atomic {
        if :: word & SIGNALLED -> revoked++ :: else -> skip fi;
        word = word & ~SIGNALLED;
#ifndef MANUAL
        /* Nobody asleep: nothing is left to take. */
        assert(SLEEPERS_OF(word) != 0 || GRANTS_OF(word) == 0)
#endif
    }
}

active proctype Setter() {
    byte w, n;
#ifdef MANUAL
    set_event();
    set_event();
    reset_event();
    set_event();
    reset_event();
#else
    byte me, start; /* me = 0: the setter's own wait */
    bool timed, expired, eligible;
    set_event();
    wait_auto(me, true);
    set_event();
    set_event();
    reset_event();
#endif
    setterDone = true
}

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
#ifdef MANUAL
        assert(!mustRelease[1] || got[1]);
        assert(!mustRelease[2] || got[2])
#else
        assert(taken >= mustGive && grantsTaken == grantsGiven)
#endif
    }
}

init {
    atomic { run Waiter(1); run Waiter(2) }
}

/* The event is signalled or (auto) holds a grant: word & SIGNALLED || COUNT(word) > 0 in LTL. */
#ifdef MANUAL
#define AVAILABLE (word == SIGNALLED || word == SIGNALLED + UNIT || word == SIGNALLED + 2 * UNIT)
#else
#define AVAILABLE (((word >> 3) & 3) > 0)
#endif
/* Not asleep for ever while there is something to take. */
#define NOT_STRANDED(i) (<> (!queued[i] || !AVAILABLE))

ltl units_reach_sleepers { [] (NOT_STRANDED(1) && NOT_STRANDED(2)) }
