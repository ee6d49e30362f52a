/*
 * The named event (common/linux/events.cpp): auto-reset by default, manual-reset
 * with -DMANUAL. One word holds the state: SIGNALLED | SLEEPERS | count << 2,
 * where the count is the number of Sets so far (manual) or the grants a Set
 * handed to sleepers (auto).
 *
 * Two waiters wait once each, timed or not; a setter does Set then Reset, twice.
 * A sleeper may also wake spuriously once in a run.
 *
 * Checks (asserts):
 *   auto    a Set makes at most one unit (the signal or one grant) and each unit
 *           releases at most one waiter or is taken back by a Reset
 *           (conservation, checked in every state); a Set whose wake reached a
 *           sleeper releases a waiter, whatever Reset follows.
 *   manual  a waiter released by a Set it did not see signalled started
 *           before that Set; every waiter asleep at a Set is released, even if a
 *           Reset follows at once.
 * LTL (./pan -a -f): units_reach_sleepers, no waiter stays asleep while the
 * event is signalled or (auto) a grant is left.
 *
 * Fault put back (-DPLANTED_FAULT, auto only): the old Set, fetch_or SIGNALLED
 * then FUTEX_WAKE(1) when SLEEPERS, so a Reset right after it takes the signal
 * from the waiter it woke, and that Set releases nobody.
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
bool got[3];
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

/* EventObject::Wait, manual reset. */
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

/* One consumption, retried while the word shows a unit: sets `got`. */
inline consume() {
    do
    :: w = word;
       if
       :: w & SIGNALLED ->
          atomic { if :: word == w -> word = w & ~SIGNALLED; taken++; got[me] = true :: else -> skip fi }
       :: (w & SIGNALLED) == 0 && COUNT(w) > 0 ->
          atomic { if :: word == w -> word = w - UNIT; taken++; got[me] = true :: else -> skip fi }
       :: else -> break
       fi;
       if :: got[me] -> break :: else -> skip fi
    od
}

/* EventObject::Wait, auto reset. */
proctype Waiter(byte me) {
    byte w;
    bool timed, expired;
    if :: timed = true :: skip fi;
    do
    :: consume();
       if
       :: got[me] -> break
       :: else -> skip
       fi;
       if
       :: (w & SLEEPERS) == 0 ->
          atomic {
              if
              :: word == w -> word = w | SLEEPERS; w = word
              :: else -> w = 0 /* CAS failed: start again */
              fi
          }
       :: else -> skip
       fi;
       if
       :: w != 0 ->
          futex_wait(w);
          if :: expired -> consume(); break /* one more try, else timed out */
          :: else -> skip
          fi
       :: else -> skip
       fi
    od;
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
/* The old Set: fetch_or SIGNALLED, then wake one sleeper. */
inline set_event() {
    atomic {
        w = word; word = word | SIGNALLED;
        if :: (w & SIGNALLED) == 0 -> given++ :: else -> skip fi
    }
    if
    :: w & SLEEPERS -> atomic { futex_wake_one(n); mustGive = mustGive + n }
    :: else -> skip
    fi
}
#else
/* Set, auto reset: with no sleepers it signals the event; else it hands a
 * grant to the sleepers, and turns it into the signal if none was woken. */
inline set_event() {
    do
    :: w = word;
       if
       :: (w & SLEEPERS) == 0 ->
          if
          :: w & SIGNALLED -> break /* already signalled */
          :: else ->
             atomic { if :: word == w -> word = w | SIGNALLED; given++; w = 0 :: else -> skip fi }
             if :: w == 0 -> break :: else -> skip fi
          fi
       :: else ->
          atomic { if :: word == w -> word = w + UNIT; given++; w = 0 :: else -> skip fi }
          if
          :: w == 0 ->
             atomic { futex_wake_one(n); mustGive = mustGive + n }
             if
             :: n == 0 -> /* nobody asleep in the kernel: convert the grant */
                do
                :: w = word;
                   if
                   :: COUNT(w) == 0 -> break /* a waiter took it */
                   :: else ->
                      atomic {
                          if
                          :: word == w ->
                             word = (w - UNIT) & ~SLEEPERS | SIGNALLED;
                             /* Onto a signal already there: this Set did nothing. */
                             if :: w & SIGNALLED -> given-- :: else -> skip fi;
                             w = 0
                          :: else -> skip
                          fi
                      }
                      if :: w == 0 -> break :: else -> skip fi
                   fi
                od
             :: else -> skip
             fi;
             break
          :: else -> skip
          fi
       fi
    od
}
#endif

/* Every unit is still in the word, or was consumed, or taken back. */
active proctype Conservation() {
    assert(given - taken - revoked == (word & SIGNALLED) + COUNT(word))
}

#endif

/* Reset: fetch_and(~SIGNALLED); never touches the count. */
inline reset_event() {
    atomic {
        if :: word & SIGNALLED -> revoked++ :: else -> skip fi;
        word = word & ~SIGNALLED
    }
}

active proctype Setter() {
    byte w, n;
    set_event();
    reset_event();
    set_event();
    reset_event();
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
        assert(taken >= mustGive)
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
#define AVAILABLE (word == SIGNALLED || word >= UNIT)
#endif
/* Not asleep for ever while there is something to take. */
#define NOT_STRANDED(i) (<> (!queued[i] || !AVAILABLE))

ltl units_reach_sleepers { [] (NOT_STRANDED(1) && NOT_STRANDED(2)) }
