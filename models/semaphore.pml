/*
 * The named semaphore (common/linux/semaphores.cpp, with death_watch.cpp's
 * watcher): one token per unit of the maximum, each ABSENT, FREE, RESERVED or
 * TAKEN by a holder; lockStyle, on while every unit given back was its
 * releaser's own, so that a dead holder's units may come back; the word G,
 * counter | SLEEPERS, that sleepers wait on; and releaseLock, a robust lock.
 *
 * Maximum 2, count 0: holder 1 starts with token 0 and gives it back; holders
 * 2 and 3 wait for a unit and give it back, or (-DSTRAY) holder 3 instead gives
 * back one or two units it did not take. One of the three may die at any step.
 * Waits sleep in slices unless NO_SLICE; the model ends a slice only after a
 * death, since without one every give-back is announced.
 *
 * Checks: assert that a recovery frees a dead holder's unit only in lock style
 * (once it is off no unit comes back from a death, so no count is invented;
 * a failed release stores nothing but the put-back of what it reserved). LTL
 * (./pan -a -f): free_units_reach_sleepers, no waiter sleeps for ever while a
 * token is FREE; dead_holders_units_reach_sleepers, nor while (lock style) a
 * dead holder's token can be recovered, which must hold even with NO_SLICE:
 * the watches alone bring that wake.
 *
 * Faults put back (spin -D...):
 *   PLANTED_FAULT   the watch set is computed before the SLEEPERS bit is set, so
 *                   a holder that takes a unit freed in between is not watched
 *                   and its death wakes nobody (dead_holders_units_reach_sleepers,
 *                   with NO_SLICE).
 *   NO_SLICE        alone: a releaser that dies between clearing SLEEPERS and
 *                   FUTEX_WAKE leaves the sleepers asleep by a FREE token, and
 *                   nobody watches a releaser (free_units_reach_sleepers).
 *   LOCKSTYLE_RACE  a release of a unit it did not take clears lockStyle outside
 *                   releaseLock: a recovery that read lockStyle just before
 *                   still gives the dead holder's unit back afterwards (safety).
 */

#ifdef PLANTED_FAULT
#define NO_SLICE
#endif

#define NTOK 2
#define ABSENT 0
#define FREE 1
#define RESERVED 2
#define TAKEN(h) (2 + (h))
#define WATCHER 4    /* the death watcher's id as a lock holder */
#define SLEEPERS 8
#define COUNTER 7

byte token[NTOK];
bool lockStyle = true;
byte G;              /* counter | SLEEPERS */
byte releaseLock;    /* who holds it, 0 if nobody */
byte holderLock[4];  /* holder x's lock: x while it lives, a recoverer meanwhile */
bool queued[4];      /* in the kernel's futex queue for G */
byte watching[4];    /* watching[x]: bit w set while waiter w watches holder x */
bool dead[4];
bool handled[4];     /* the watcher has acted on holder x's death */
bool dying[4];

/* FUTEX_WAKE(G, all): inside an atomic block. */
inline futex_wake_all() {
    queued[2] = false; queued[3] = false
}

/* AnnounceGiveback, after anything is freed. */
inline announce() {
    do
    :: g = G;
       if
       :: (g & SLEEPERS) == 0 -> break
       :: else ->
          atomic {
              if
              :: G == g -> G = ((g & COUNTER) + 1) & COUNTER; g = 0
              :: else -> skip
              fi
          }
          if :: g == 0 -> atomic { futex_wake_all() }; break :: else -> skip fi
       fi
    od
}

inline lock_release_lock() {
    atomic { releaseLock == 0 -> releaseLock = me }
}

inline unlock_release_lock() {
    releaseLock = 0
}

/* One CAS of token i from `from` to `to`; sets done on success. */
inline cas_token(i, from, to) {
    atomic { if :: token[i] == from -> token[i] = to; done = true :: else -> skip fi }
}

/* RecoverIfGone(x), through the releaseHolder callback: only while x is gone,
 * holding x's lock, and under releaseLock. Sets `recovered`. */
inline recover_token(i, x) {
    if
    :: token[i] == TAKEN(x) ->
       atomic { if :: token[i] == TAKEN(x) -> assert(lockStyle); token[i] = FREE; recovered = true :: else -> skip fi }
    :: else -> skip
    fi
}
inline recover(x) {
    atomic { holderLock[x] == 0 -> holderLock[x] = me }
    lock_release_lock();
    if
    :: lockStyle -> recover_token(0, x); recover_token(1, x)
    :: else -> skip
    fi;
    unlock_release_lock();
    if :: recovered -> announce() :: else -> skip fi;
    holderLock[x] = 0
}

/* TryTake: the first FREE token that it can claim. */
inline try_token(i) {
    if :: token[i] == FREE -> cas_token(i, FREE, TAKEN(me)) :: else -> skip fi
}
inline try_take() {
    try_token(0);
    if :: !done -> try_token(1) :: else -> skip fi
}

/* WatchTakers: a watch on each other holder of a TAKEN token. */
inline watch_token(i) {
    t = token[i];
    if
    :: t > TAKEN(0) && t != TAKEN(me) -> atomic { watching[t - TAKEN(0)] = watching[t - TAKEN(0)] | (1 << me); t = 0 }
    :: else -> t = 0
    fi
}
inline watch_takers() {
    watch_token(0);
    watch_token(1)
}

/* SemaphoreObject::Wait, untimed: sets done once it holds a unit. */
inline semaphore_wait() {
    do
    :: g = G;
#ifdef PLANTED_FAULT
       watch_takers();
#endif
       try_take();
       if :: done -> break :: else -> skip fi;
       if
       :: (g & SLEEPERS) == 0 ->
          atomic { if :: G == g -> G = g | SLEEPERS; g = G :: else -> g = 0 fi }
       :: else -> skip
       fi;
       if
       :: g != 0 ->
          try_take();
          if :: done -> break :: else -> skip fi;
#ifndef PLANTED_FAULT
          watch_takers();
#endif
          /* Each watched holder already gone is recovered here. */
          x = 1;
          do
          :: x <= 3 ->
             if
             :: (watching[x] & (1 << me)) && dead[x] && holderLock[x] == 0 -> recover(x)
             :: else -> skip
             fi;
             x++
          :: else -> break
          od;
          x = 0;
          if
          :: recovered -> recovered = false
          :: else ->
             /* FUTEX_WAIT(G, g), a slice long. A slice that ends while nobody
              * has died finds what it found before (every give-back is
              * announced), so the model ends slices only after a death. */
             if
             :: atomic { G == g -> queued[me] = true }
end_asleep:
                if
                :: !queued[me]
#ifndef NO_SLICE
                :: atomic { queued[me] && (dead[1] || dead[2] || dead[3]) -> queued[me] = false }
#endif
                fi
             :: else -> skip /* G changed: returns at once */
             fi
          fi
       :: else -> skip
       fi;
       g = 0
    od;
    atomic { watching[1] = watching[1] & ~(1 << me); watching[2] = watching[2] & ~(1 << me); watching[3] = watching[3] & ~(1 << me) }
    g = 0
}

/* Release(me, 1): first a token of its own, else one it did not take. */
inline release_own(i) {
    if :: token[i] == TAKEN(me) -> cas_token(i, TAKEN(me), FREE) :: else -> skip fi
}
inline release_other(i) {
    t = token[i];
    if
    :: t == ABSENT || (t > TAKEN(0) && t != TAKEN(me)) ->
#ifdef LOCKSTYLE_RACE
       lockStyle = false;
       cas_token(i, t, FREE)
#else
       /* The first such release ends lock style, under releaseLock so that
        * no recovery is half done meanwhile. */
       if
       :: lockStyle -> lock_release_lock(); lockStyle = false; cas_token(i, t, FREE); unlock_release_lock()
       :: else -> cas_token(i, t, FREE)
       fi
#endif
    :: else -> skip
    fi;
    t = 0
}
inline release_one() {
    release_own(0);
    if :: !done -> release_own(1) :: else -> skip fi;
    if :: !done -> release_other(0) :: else -> skip fi;
    if :: !done -> release_other(1) :: else -> skip fi;
    if
    :: done -> announce()
    :: else -> skip /* fails with nothing changed */
    fi
}

/* Release(me, 2), under releaseLock: reserve, then free or put back. */
inline reserve(i) {
    t = token[i];
    if
    :: t == ABSENT || t > TAKEN(0) ->
       cas_token(i, t, RESERVED);
       if :: done -> prev[i] = t; n++; done = false :: else -> skip fi
    :: else -> skip
    fi;
    t = 0
}
inline release_two() {
    lock_release_lock();
    reserve(0);
    reserve(1);
    if
    :: n < 2 -> /* put each back and fail */
       if :: prev[0] != FREE -> token[0] = prev[0] :: else -> skip fi;
       if :: prev[1] != FREE -> token[1] = prev[1] :: else -> skip fi;
       unlock_release_lock()
    :: else ->
       if :: prev[0] != TAKEN(me) || prev[1] != TAKEN(me) -> lockStyle = false :: else -> skip fi;
       token[0] = FREE; token[1] = FREE;
       unlock_release_lock();
       announce()
    fi;
    atomic { prev[0] = FREE; prev[1] = FREE; n = 0 }
}

/* The kernel at a death: the holder's robust locks are released, its pidfd is
 * readable. Inside an atomic block. */
inline die() {
    dead[me] = true; queued[me] = false;
    if :: releaseLock == me -> releaseLock = 0 :: else -> skip fi;
    x = 1;
    do
    :: x <= 3 -> if :: holderLock[x] == me -> holderLock[x] = 0 :: else -> skip fi; x++
    :: else -> break
    od;
    x = 0
}

proctype Holder(byte me) {
    byte g, t, x, n;
    byte prev[NTOK] = FREE; /* FREE marks "not reserved" */
    bool done, recovered;
    {
        if
        :: me == 1 -> release_one()
#ifdef STRAY
        :: me == 3 -> /* gives back units it did not take */
           if
           :: release_one()
           :: release_two()
           fi
#endif
        :: else ->
           semaphore_wait();
           done = false;
           release_one()
        fi
    } unless { atomic { dying[me] -> die() } }
}

/* death_watch.cpp's thread: when a watched holder's pidfd becomes readable,
 * Recover it on the waiters' behalf; it never dies. */
active proctype Watcher() {
    byte me = WATCHER;
    byte g, x;
    bool recovered;
end:
    do
    :: atomic { watching[1] != 0 && dead[1] && !handled[1] && holderLock[1] == 0 -> x = 1; handled[1] = true }
       recover(x); recovered = false; x = 0
    :: atomic { watching[2] != 0 && dead[2] && !handled[2] && holderLock[2] == 0 -> x = 2; handled[2] = true }
       recover(x); recovered = false; x = 0
    :: atomic { watching[3] != 0 && dead[3] && !handled[3] && holderLock[3] == 0 -> x = 3; handled[3] = true }
       recover(x); recovered = false; x = 0
    od
}

/* One death in a run, of any holder at any step, or none. */
active proctype Killer() {
    if
    :: dying[1] = true
    :: dying[2] = true
    :: dying[3] = true
    :: skip
    fi
}

init {
    atomic {
        token[0] = TAKEN(1);
        holderLock[1] = 1; holderLock[2] = 2; holderLock[3] = 3;
        run Holder(1); run Holder(2); run Holder(3)
    }
}

/* A token is FREE; (lock style) a token is held by a dead holder. */
#define A_FREE (token[0] == FREE || token[1] == FREE)
#define TAKEN_BY_DEAD(t) ((t == TAKEN(1) && dead[1]) || (t == TAKEN(2) && dead[2]) || (t == TAKEN(3) && dead[3]))
#define RECOVERABLE (lockStyle && (TAKEN_BY_DEAD(token[0]) || TAKEN_BY_DEAD(token[1])))
/* Not asleep for ever while c holds. */
#define NOT_STRANDED(i, c) (<> (!queued[i] || !(c)))

ltl free_units_reach_sleepers { [] (NOT_STRANDED(2, A_FREE) && NOT_STRANDED(3, A_FREE)) }
ltl dead_holders_units_reach_sleepers {
    [] (NOT_STRANDED(2, RECOVERABLE) && NOT_STRANDED(3, RECOVERABLE))
}
