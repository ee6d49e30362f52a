/*
 * The named semaphore (common/linux/semaphores.cpp, with shared_region.cpp's
 * RecoverIfGone): one token per unit of the maximum, each ABSENT, FREE,
 * RESERVED or TAKEN by a holder; lockStyle, on while every unit given back was
 * its releaser's own, so that a gone holder's units may come back; the word G,
 * counter | SLEEPERS, that sleepers wait on; releaseLock, a robust lock; and
 * each holder's number lock, which the kernel drops at its death (or exec).
 *
 * Maximum 2, count 0: holder 1 starts with token 1 and either gives it back or
 * closes its last handle holding it (LetGo's bounded give-back); holders 2 and
 * 3 wait for a unit and give it back, or (-DSTRAY) holder 3 instead gives back
 * one or two units it did not take. One holder may die at any step, and (-DSTOP)
 * holder 3 may stop for ever at any step, keeping whatever lock it holds.
 * With -DFORK, holder 2 has a second thread, Sibling, which forks (the fork's
 * preparation takes the process's locks) and then does something on another
 * object that needs no lock of this one; only holder 1 may then die and only
 * holder 3 stop, to keep the search small. A sleeper whose units others hold sleeps in short
 * slices after which it tries their number locks; otherwise the model ends a
 * slice only after a death or a stop (without one every give-back is
 * announced).
 *
 * Checks: assert that a recovery frees a gone holder's unit only in lock style
 * (no count is invented); safety also finds a deadlock as an invalid end
 * state. LTL (./pan -a -f): free_units_reach_sleepers, no waiter sleeps for
 * ever while a token is FREE; dead_holders_units_reach_sleepers, nor while (lock
 * style) a dead holder's token can be recovered, unless a stopped process holds
 * releaseLock (the bound the model states: a recovery needs that lock, so it
 * comes once the stopped process goes on or dies); closer_goes_on and
 * sibling_goes_on, holder 1's last close and the Sibling's work end whatever
 * a stopped process holds.
 *
 * Faults put back (spin -D...):
 *   NO_SLICE         a releaser that dies between clearing SLEEPERS and
 *                    FUTEX_WAKE leaves the sleepers asleep by a FREE token
 *                    (free_units_reach_sleepers).
 *   LOCKSTYLE_RACE   a release of a unit it did not take clears lockStyle
 *                    outside releaseLock: a recovery under way still gives the
 *                    dead holder's unit back afterwards (safety, STRAY).
 *   EARLY_LOCKSTYLE  (fault 5) the recovery reads lockStyle before it takes
 *                    releaseLock and not again (safety, STRAY).
 *   FORK_DEADLOCK    (fault 1) the old death watch: holder 2's recovery runs on
 *                    a watcher thread holding the watch's mutex and then the
 *                    region's recovery mutex, which the fork's preparation
 *                    takes in the other order (safety: invalid end state).
 *   WATCH_STALL      (fault 2) the watcher waits for releaseLock without bound
 *                    while it holds the watch's mutex, which the Sibling needs
 *                    for its wait on another object (sibling_goes_on, STOP, STRAY).
 *   UNBOUNDED_GIVEBACK (fault 3) the give-back of a last close takes
 *                    releaseLock without a bound and even with nothing to give
 *                    back (closer_goes_on, STOP, STRAY).
 */

#if defined(FORK_DEADLOCK) || defined(WATCH_STALL)
#define WATCHER_MUTEXES
#define FORK
#endif

#define NTOK 2
#define ABSENT 0
#define FREE 1
#define RESERVED 2
#define TAKEN(h) (2 + (h))
#define SLEEPERS 8
#define COUNTER 7
#define SIBLING 4

byte token[NTOK];
bool lockStyle = true;
byte G;              /* counter | SLEEPERS */
byte releaseLock;    /* who holds it, 0 if nobody */
byte holderLock[4];  /* holder x's number lock: x while it lives, a recoverer meanwhile */
bool queued[4];      /* in the kernel's futex queue for G */
bool dead[4];
bool dying[4];
bool stopping[5];
bool stopped[5];
bool closing;        /* holder 1's last close has begun */
bool closed;         /* and returned */
#ifdef FORK
bool siblingDone;
#else
bool siblingDone = true;  /* no Sibling */
#endif
/* Process 2's own locks (in the old death watch only): the watch's mutex and
 * the region's recovery mutex, and the region table's lock. */
byte watchMutex;
byte recoveryMutex;
byte tableMutex;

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

/* The caller's own release waits for the lock without bound. */
inline lock_release_lock() {
    atomic { releaseLock == 0 -> releaseLock = me }
}

/* Every other use gives up once its bound has passed while another holds it. */
inline lock_release_lock_bounded() {
    if
    :: atomic { releaseLock == 0 -> releaseLock = me; held = true }
    :: atomic { releaseLock != 0 && releaseLock != me -> held = false }
    fi
}

inline unlock_release_lock() {
    releaseLock = 0
}

/* One CAS of token i from `from` to `to`; sets done on success. */
inline cas_token(i, from, to) {
    atomic { if :: token[i] == from -> token[i] = to; done = true :: else -> skip fi }
}

/* FreeOne's step on token i for holder x's code, under releaseLock. */
inline recover_token(i, x) {
    if
    :: token[i] == TAKEN(x) ->
       atomic { if :: token[i] == TAKEN(x) -> assert(lockStyle); token[i] = FREE; freed = true :: else -> skip fi }
    :: else -> skip
    fi
}

/* RecoverUnits(x), the region's releaseHolder: lock-free looks first, then
 * the bounded lock, lockStyle again under it, the frees, the announcement.
 * Sets `held` when it did its work (or had none). */
inline recover_units(x) {
#ifdef EARLY_LOCKSTYLE
    style = lockStyle;
#endif
    if
    :: !lockStyle || (token[0] != TAKEN(x) && token[1] != TAKEN(x)
                      && token[0] != RESERVED && token[1] != RESERVED) ->
#ifdef UNBOUNDED_GIVEBACK
       lock_release_lock(); unlock_release_lock();
#endif
       held = true
    :: else ->
#ifdef UNBOUNDED_GIVEBACK
       lock_release_lock(); held = true;
#else
#ifdef WATCH_STALL
       if :: me == 2 -> lock_release_lock(); held = true :: else -> lock_release_lock_bounded() fi;
#else
       lock_release_lock_bounded();
#endif
#endif
       if
       :: held ->
#ifdef EARLY_LOCKSTYLE
          if :: style -> recover_token(0, x); recover_token(1, x) :: else -> skip fi;
#else
          if :: lockStyle -> recover_token(0, x); recover_token(1, x) :: else -> skip fi;
#endif
          unlock_release_lock();
          if :: freed -> announce(); freed = false :: else -> skip fi
       :: else -> skip
       fi
    fi;
    style = false
}

/* SharedRegion::RecoverIfGone(x): try x's number lock (a write lock: it is
 * free only once x has gone); then recover, and let the number go. Sets
 * `recovered`. With WATCHER_MUTEXES, as the old watcher did it for holder 2. */
inline recover_if_gone(x) {
#ifdef WATCHER_MUTEXES
    if :: me == 2 -> atomic { watchMutex == 0 -> watchMutex = me } :: else -> skip fi;
    if :: me == 2 -> atomic { recoveryMutex == 0 -> recoveryMutex = me } :: else -> skip fi;
#endif
    if
    :: atomic { holderLock[x] == 0 -> holderLock[x] = me }
       recover_units(x);
       recovered = held;
       held = false;
       holderLock[x] = 0
    :: else -> skip /* x lives */
    fi;
#ifdef WATCHER_MUTEXES
    if :: me == 2 -> recoveryMutex = 0; watchMutex = 0 :: else -> skip fi
#endif
}

/* TryTake: the first FREE token that it can claim. */
inline try_token(i) {
    if :: token[i] == FREE -> cas_token(i, FREE, TAKEN(me)) :: else -> skip fi
}
inline try_take() {
    try_token(0);
    if :: !done -> try_token(1) :: else -> skip fi
}

/* ForeignTakers, and RecoverVanished over them: each other holder of a TAKEN
 * token, as read once, lock-free. */
inline recover_token_taker(i) {
    t = token[i];
    if
    :: lockStyle && t > TAKEN(0) && t != TAKEN(me) -> takers = true; recover_if_gone(t - TAKEN(0))
    :: else -> skip
    fi;
    t = 0
}

/* SemaphoreKernelObject::Wait, untimed: sets done once it holds a unit. */
inline semaphore_wait() {
    do
    :: g = G;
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
          recover_token_taker(0);
          recover_token_taker(1);
          if
          :: recovered -> recovered = false
          :: else ->
             /* FUTEX_WAIT(G, g), a slice long: a short one while others hold
              * units, else one the model ends only after a death or a stop
              * (a giver stopped before its wake-up). */
             if
             :: atomic { G == g -> queued[me] = true }
end_asleep:
                if
                :: !queued[me]
#ifndef NO_SLICE
                :: atomic { queued[me] && (takers || dead[1] || dead[2] || dead[3] || stopped[1] || stopped[3]) -> queued[me] = false }
#endif
                fi
             :: else -> skip /* G changed: returns at once */
             fi
          fi;
          takers = false
       :: else -> skip
       fi;
       g = 0
    od;
    g = 0
}

/* Release(me, 1): first a token of its own, else one it did not take. */
inline release_own(i) {
    if :: token[i] == TAKEN(me) -> cas_token(i, TAKEN(me), FREE) :: else -> skip fi
}
/* FreeOthersUnit's step on token i: a unit it did not take. */
inline free_other(i) {
    t = token[i];
    if
    :: t == ABSENT || (t > TAKEN(0) && t != TAKEN(me)) -> cas_token(i, t, FREE)
    :: else -> skip
    fi;
    t = 0
}
inline free_others() {
    free_other(0);
    if :: !done -> free_other(1) :: else -> skip fi
}
inline release_one() {
    release_own(0);
    if :: !done -> release_own(1) :: else -> skip fi;
    if :: !done && !lockStyle -> free_others() :: else -> skip fi;
    if
    :: !done ->
#ifdef LOCKSTYLE_RACE
       lockStyle = false;
       free_others()
#else
       /* The release that ends lock style runs under releaseLock, so that no
        * recovery is half done meanwhile: its own units first again (a
        * release of two may have put one back), then one it did not take,
        * and lockStyle is cleared only once that is freed. */
       lock_release_lock();
       release_own(0);
       if :: !done -> release_own(1) :: else -> skip fi;
       if
       :: !done -> free_others(); if :: done -> lockStyle = false :: else -> skip fi
       :: else -> skip
       fi;
       unlock_release_lock()
#endif
    :: else -> skip
    fi;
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

/* SharedRegionTable::Close's LetGo for holder 1: its own units back, with a
 * bound; then the number lock goes with the descriptor. */
inline last_close() {
    closing = true;
    recover_units(me);
    held = false;
    holderLock[me] = 0;
    closed = true
}

/* The kernel at a death: the holder's robust locks and number locks are
 * released. Inside an atomic block. */
inline die() {
    dead[me] = true; queued[me] = false;
    if :: releaseLock == me -> releaseLock = 0 :: else -> skip fi;
    if :: watchMutex == me -> watchMutex = 0 :: else -> skip fi;
    if :: recoveryMutex == me -> recoveryMutex = 0 :: else -> skip fi;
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
    bool done, recovered, held, freed, takers, style;
    {
        if
        :: me == 1 ->
           if
           :: release_one()
           :: last_close()
           fi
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
    } unless {
        if
        :: atomic { dying[me] -> die() }
        :: atomic { stopping[me] -> stopped[me] = true }
        fi
    }
}

/* Holder 2's other thread: fork() (its preparation takes the process's locks
 * in their order, and lets go in the parent), then a wait on another object,
 * which takes none of this object's locks (with WATCH_STALL: the watch's
 * mutex, to add a watch). */
proctype Sibling() {
#ifdef FORK_DEADLOCK
    /* The old order: the table's handler ran after the region's recovery
     * mutexes were taken, the watch's last. */
    atomic { tableMutex == 0 -> tableMutex = SIBLING };
    atomic { recoveryMutex == 0 -> recoveryMutex = SIBLING };
    atomic { watchMutex == 0 -> watchMutex = SIBLING };
    watchMutex = 0;
    recoveryMutex = 0;
    tableMutex = 0;
#elif defined(WATCH_STALL)
    atomic { watchMutex == 0 -> watchMutex = SIBLING };
    watchMutex = 0;
#else
    /* Nothing in this model holds the table's lock while it waits. */
    atomic { tableMutex == 0 -> tableMutex = SIBLING; tableMutex = 0 };
#endif
    siblingDone = true
}

/* One death in a run, of any holder at any step, or none; with STOP, one
 * other holder may stop for ever. */
active proctype Fate() {
#ifdef FORK
    /* Kept small with the Sibling: holder 1 may die, holder 3 stop. */
    if :: dying[1] = true :: skip fi;
#ifdef STOP
    if :: stopping[3] = true :: skip fi
#endif
#else
    if
    :: dying[1] = true
    :: dying[2] = true
    :: dying[3] = true
    :: skip
    fi;
#ifdef STOP
    /* Holder 3, whose releases under STRAY hold releaseLock longest. */
    if :: !dying[3] -> stopping[3] = true :: skip fi
#endif
#endif
}

init {
    atomic {
        token[1] = TAKEN(1);  /* after the ABSENT one, which a stray release frees first */
        holderLock[1] = 1; holderLock[2] = 2; holderLock[3] = 3;
        run Holder(1); run Holder(2); run Holder(3);
#ifdef FORK
        run Sibling()
#endif
    }
}

/* A token is FREE; (lock style) a token is held by a dead holder. */
#define A_FREE (token[0] == FREE || token[1] == FREE)
#define TAKEN_BY_DEAD(t) ((t == TAKEN(1) && dead[1]) || (t == TAKEN(2) && dead[2]) || (t == TAKEN(3) && dead[3]))
#define RECOVERABLE (lockStyle && (TAKEN_BY_DEAD(token[0]) || TAKEN_BY_DEAD(token[1])))
#define LOCK_STOPPED (releaseLock != 0 && stopped[releaseLock])
/* Not asleep for ever while c holds. */
#define NOT_STRANDED(i, c) (<> (!queued[i] || !(c) || stopped[i]))

ltl free_units_reach_sleepers { [] (NOT_STRANDED(2, A_FREE) && NOT_STRANDED(3, A_FREE)) }
ltl dead_holders_units_reach_sleepers {
    [] (NOT_STRANDED(2, RECOVERABLE && !LOCK_STOPPED) && NOT_STRANDED(3, RECOVERABLE && !LOCK_STOPPED))
}
/* Holder 1's last close returns unless holder 1 itself died or stopped; the
 * Sibling finishes unless its process died. */
ltl closer_goes_on { [] (closing -> <> (closed || dead[1] || stopped[1])) }
ltl sibling_goes_on { <> (siblingDone || dead[2]) }
