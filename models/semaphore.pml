/*
 * The named semaphore (common/linux/semaphores.cpp, with shared_region.cpp's
 * RecoverIfGone, HolderEnds, GiveBackAtLastHandle and the deletion's
 * CloseSharedRegionGivingNothingBack, whose settle is the semaphore's
 * GiveBackUnchanged and HoldsUnitsTakenSince): one token per unit of the maximum, each
 * ABSENT, FREE or TAKEN by a holder, possibly RES(erved) by a release under
 * the lock (keeping its code); lockStyle, on while every unit given back was
 * its releaser's own, so that a gone holder's units may come back; the word
 * G, counter | SLEEPERS, that sleepers wait on; releaseLock, a robust lock
 * whose next holder puts back a dead holder's reservations; each holder's
 * number lock, which the kernel drops when the holder's descriptor goes (its
 * death or exec), just after it reports the close to every watch.
 *
 * Maximum 2, count 0: holder 1 starts with token 1 and either gives it back or
 * closes its last handle holding it (the close's bounded give-back of what its
 * process holds, each token only while it is as the close saw it); holders 2
 * and 3 wait for a unit and give it back, or (-DSTRAY) holder 3 instead gives
 * back one or two units it did not take. One holder may die at any step, and (-DSTOP)
 * holder 3 may stop for ever at any step, keeping whatever lock it holds.
 * With -DFORK, holder 2 has a second thread, Sibling, which forks (the fork's
 * preparation takes the process's locks) and then does something on another
 * object that needs no lock of this one; only holder 1 may then die and only
 * holder 3 stop, to keep the search small. With -DTIMED holder 2's wait may
 * give up at the end of any slice. With -DRECOVERING, process 2 has two
 * waiting threads, holder 1 may die, and a newcomer opens the name, taking up
 * holder 1's number once it is free, and takes a unit. With -DCLOSED_WAIT,
 * process 1 has a second thread, 4, whose wait is in progress when holder 1
 * closes the process's last handle, and a unit is free from the start: the
 * close gives back what the process holds, and the object's deletion waits
 * for that wait to end (handle_table.h), gives back what a cut-short close
 * left if it can, and keeps the number while it holds what the wait
 * obtained; with -DHAND_OFF too, thread 4's first try that takes a unit may
 * give it back at once (the hand-off stands, KeptUnlessHandedOff) and wait
 * on, and (to keep the search small) nobody dies; holder 2 waits,
 * gives back lock-free or under the lock (which can cut the close's
 * give-back short), and waits again; either process may die.
 *
 * A sleeper whose units others hold sleeps in short slices, after which it
 * tries their number locks when a look is due: at its first, when its watch
 * has reported an end since its last look, at the slice after a look that the
 * first or a report prompted or that left a recovery for later, and after
 * ROUTINE slices in any case. Otherwise the model ends a slice only after a
 * death or a stop (without one every give-back is announced).
 *
 * Checks: assert that a recovery frees a gone holder's unit only in lock style
 * (no count is invented) and only while its process holds the number; that a
 * release that fails finds no reservation left by a dead releaser; (with
 * CLOSED_WAIT) that a unit the wait obtained after the close had looked at
 * its token, or after the close returned, stays the process's while it lives,
 * and that a number kept for the living process at the deletion holds no
 * unit but that one and those the close saw and could not give back;
 * safety also finds a deadlock as an invalid end state. LTL (./pan -a -f):
 * free_units_reach_sleepers, no waiter sleeps for ever while a token is FREE;
 * dead_holders_units_reach_waiters, no waiter waits for ever while (lock
 * style) a dead holder's token can be recovered, unless a stopped process
 * holds releaseLock or, recovering it, the dead holder's number (the bound
 * the model states: a recovery needs both, so it comes once the stopped
 * process goes on or dies); closer_goes_on and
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
 *   ONLY_ON_REPORT   a sleeper looks only when its watch has reported an end:
 *                    the report comes before the ended holder's number lock
 *                    goes, the look finds it held, and no later report comes
 *                    (dead_holders_units_reach_waiters).
 *   NO_UNDO          the next holder of releaseLock after a releaser died in
 *                    it leaves the reservations: the units set aside are lost,
 *                    and a later release fails for want of a unit (safety,
 *                    STRAY).
 *   NO_RECOVERING_FLAG  two threads of one process recover the same number
 *                    at once (they share the number's lock): the first lets
 *                    the lock go, a newcomer takes up the number and a unit,
 *                    and the second frees the newcomer's unit (safety,
 *                    RECOVERING).
 *   LATE_GIVEBACK    the give-back of the last close runs at the deletion,
 *                    once the wait in progress has ended, and frees the unit
 *                    that wait has just obtained (safety, CLOSED_WAIT).
 *   NO_SNAPSHOT      the last close's give-back frees whatever bears the
 *                    process's number when it gets to it, not only what it
 *                    saw before: a unit the wait took in between goes back
 *                    (safety, CLOSED_WAIT).
 *   WHOLE_ONLY       the deletion keeps the number only after a whole
 *                    give-back: after a cut-short one it lets it go, and
 *                    holder 2's look recovers the wait's unit with the rest
 *                    (safety, CLOSED_WAIT).
 *   DROPPED_NUMBER   the deletion lets the number go although it holds what
 *                    the wait obtained: holder 2's look recovers that unit
 *                    (safety, CLOSED_WAIT).
 *   GIVE_BACK_ANY_OWN  thread 4's hand-off give-back frees any token bearing
 *                    its process's number, not the one its try took: beside
 *                    the close it frees the unit the close saw, the close
 *                    skips it as changed, and the unit the try took stays
 *                    with the kept number, taken by nobody (safety,
 *                    CLOSED_WAIT, HAND_OFF).
 */

#ifdef GIVE_BACK_ANY_OWN
#define HAND_OFF
#endif
#if defined(FORK_DEADLOCK) || defined(WATCH_STALL)
#define WATCHER_MUTEXES
#define FORK
#endif
#ifdef ONLY_ON_REPORT
#define WATCHED
#endif

#define NTOK 2
#define ABSENT 0
#define FREE 1
#define TAKEN(h) (2 + (h))
#define RES 8
#define CODE(t) ((t) & 7)
#define SLEEPERS 8
#define COUNTER 7
#define SIBLING 6
#define NEWCOMER 5
/* Slices between looks that nothing prompted. */
#define ROUTINE 1

byte token[NTOK];
bool lockStyle = true;
byte G;              /* counter | SLEEPERS */
byte releaseLock;    /* which thread holds it, 0 if nobody */
bool releaseLockDied;/* its holder died holding it: the next holder repairs */
byte holderLock[4];  /* number x's lock: its process while it lives, a recoverer's meanwhile */
bool queued[6];      /* in the kernel's futex queue for G */
bool dead[6];        /* by process */
bool dying[6];
bool stopping[7];
bool stopped[7];
bool reported[4];    /* the kernel has reported process x's end to the watches */
bool endReport[6];   /* by thread: a report its watch has not yet taken */
bool recovering[6];  /* by process: a thread of it is recovering */
bool waiting[6];     /* by thread: inside semaphore_wait */
bool closing;        /* holder 1's last close has begun */
bool closed;         /* and returned */
bool wholeGiveBack;  /* that close gave back all the process held */
bool left[NTOK];     /* the close saw the token held by its process (WordsOf) */
bool moved[NTOK];    /* taken since the close looked at it: its word is another */
#ifdef CLOSED_WAIT
byte deleter;        /* who deletes the object: the closer, or thread 4 at its wait's end */
bool waitBegun;      /* thread 4's wait has looked the handle up: before the close */
bool seen[NTOK];     /* the close has looked at the token */
byte keptAt;         /* 1 + the token that thread 4 took after the close looked at it */
bool deleted;        /* the object's deletion has run */
#endif
#ifdef FORK
bool siblingDone;
#else
bool siblingDone = true;  /* no Sibling */
#endif
/* Process 2's own locks: in the old death watch the watch's mutex and the
 * region's recovery mutex; the region table's lock, and the registry of
 * descriptors, which a watch is started under. */
byte watchMutex;
byte recoveryMutex;
byte tableMutex;
byte registryMutex;

/* FUTEX_WAKE(G, all): inside an atomic block. */
inline futex_wake_all() {
    queued[2] = false; queued[3] = false; queued[4] = false
}

/* A close of an object's descriptor: reported to every watch. */
inline report_close() {
#ifdef WATCHED
    endReport[2] = true; endReport[3] = true; endReport[4] = true
#else
    skip
#endif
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

/* UndoReservations, by the next holder of the lock after a dead one. */
inline undo_reservations() {
#ifndef NO_UNDO
    if :: token[0] & RES -> token[0] = CODE(token[0]) :: else -> skip fi;
    if :: token[1] & RES -> token[1] = CODE(token[1]) :: else -> skip fi;
#endif
    releaseLockDied = false
}

/* The caller's own release waits for the lock without bound. */
inline lock_release_lock() {
    atomic { releaseLock == 0 -> releaseLock = me };
    if :: releaseLockDied -> undo_reservations() :: else -> skip fi
}

/* Every other use gives up while another holds it: a sleeper's recovery at
 * once, an open's or a last close's once its bound has passed. */
inline lock_release_lock_bounded() {
    if
    :: atomic { releaseLock == 0 -> releaseLock = me; held = true }
       if :: releaseLockDied -> undo_reservations() :: else -> skip fi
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

/* RecoverUnits' step on token i for number x's code, under releaseLock; for
 * the process's own number (its close's GiveBackUnchanged), only a token
 * whose word is still the one the close saw. */
#if defined(NO_SNAPSHOT) || defined(LATE_GIVEBACK)
#define UNCHANGED(i, x) true
#else
#define UNCHANGED(i, x) (x != proc || (left[i] && !moved[i]))
#endif
inline recover_token(i, x) {
    if
    :: token[i] == TAKEN(x) ->
       atomic {
           if
           :: token[i] == TAKEN(x) && UNCHANGED(i, x) ->
              assert(lockStyle);
              /* The number is still this process's: nobody took it up. */
              assert(holderLock[x] == proc || me == x);
              token[i] = FREE; freed = true
           :: else -> skip
           fi
       }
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
    :: !lockStyle || (CODE(token[0]) != TAKEN(x) && CODE(token[1]) != TAKEN(x)) ->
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

/* SharedRegion::RecoverIfGone(x): one thread of the process at a time (else
 * deferred), then the number's write lock (a process that holds it, or
 * whose other thread does, gets it: a lock of the process's descriptor),
 * recover, and let the number go. Sets `recovered`, or `deferred` when it
 * had the number but not its give-back, or another thread was recovering.
 * With WATCHER_MUTEXES, as the old watcher did it for holder 2. */
inline recover_if_gone(x) {
#ifdef WATCHER_MUTEXES
    if :: me == 2 -> atomic { watchMutex == 0 -> watchMutex = me } :: else -> skip fi;
    if :: me == 2 -> atomic { recoveryMutex == 0 -> recoveryMutex = me } :: else -> skip fi;
#endif
#ifdef NO_RECOVERING_FLAG
    atomic { recovering[proc] = true; flagged = true };
#else
    atomic { if :: !recovering[proc] -> recovering[proc] = true; flagged = true :: else -> deferred = true fi };
#endif
    if
    :: flagged ->
       if
       :: atomic { (holderLock[x] == 0 || holderLock[x] == proc) -> holderLock[x] = proc }
          recover_units(x);
          if :: held -> recovered = true :: else -> deferred = true fi;
          held = false;
          holderLock[x] = 0
       :: atomic { holderLock[x] != 0 && holderLock[x] != proc -> skip } /* x lives */
       fi;
       recovering[proc] = false;
       flagged = false
    :: else -> skip
    fi;
#ifdef WATCHER_MUTEXES
    if :: me == 2 -> recoveryMutex = 0; watchMutex = 0 :: else -> skip fi
#endif
}

/* TryTake: the first FREE token that it can claim (a word the close did
 * not see, once it has begun). */
inline try_token(i) {
    if
    :: token[i] == FREE ->
       atomic {
           if
           :: token[i] == FREE -> token[i] = TAKEN(proc); done = true;
              if :: closing -> moved[i] = true :: else -> skip fi;
#ifdef CLOSED_WAIT
#ifdef HAND_OFF
              took = i + 1;
#endif
              if :: me == 4 && (seen[i] || closed) -> keptAt = i + 1 :: else -> skip fi
#endif
           :: else -> skip
           fi
       }
    :: else -> skip
    fi
}
inline try_take() {
    try_token(0);
    if :: !done -> try_token(1) :: else -> skip fi
}

#if defined(CLOSED_WAIT) && defined(HAND_OFF)
/* A freed token of the closing process: a word the close did not see. */
inline free_own(i) {
    token[i] = FREE;
    if :: closing -> moved[i] = true :: else -> skip fi;
    keptAt = 0; done = false
}
/* KeptUnlessHandedOff, for thread 4's first try that took a unit while the
 * hand-off stands (or not): the token it took goes back, only if its word is
 * still the one the take wrote; else it keeps the unit. With
 * GIVE_BACK_ANY_OWN, any token bearing the process's number goes back. */
inline hand_off_give_back() {
    if
    :: me == 4 && !gaveBack ->
       gaveBack = true;
#ifdef GIVE_BACK_ANY_OWN
       if
       :: atomic { token[0] == TAKEN(proc) -> free_own(0) }
       :: atomic { token[1] == TAKEN(proc) -> free_own(1) }
       :: atomic { token[0] != TAKEN(proc) && token[1] != TAKEN(proc) -> skip }
       fi;
#else
       atomic { if :: token[took - 1] == TAKEN(proc) -> free_own(took - 1) :: else -> skip fi };
#endif
       if :: !done -> announce() :: else -> skip fi
    :: skip
    fi;
    took = 0
}
#endif

/* OthersHoldUnits: another process's number on a token, reserved or not. */
#define OTHER_TAKER(t) (CODE(t) > TAKEN(0) && CODE(t) != TAKEN(proc))
inline others_hold() {
    takers = lockStyle && (OTHER_TAKER(token[0]) || OTHER_TAKER(token[1]))
}

/* RecoverVanished's step on token i: its taker, read once, tried. */
inline recover_token_taker(i) {
    t = token[i];
    if
    :: lockStyle && OTHER_TAKER(t) -> recover_if_gone(CODE(t) - TAKEN(0))
    :: else -> skip
    fi;
    t = 0
}

/* HolderLooks::Due (taking what the watch reported; the first one starts
 * the watch under the registry's lock) and, when due, the look and
 * HolderLooks::Looked. Without WATCHED, the look of a system without
 * watches, at every slice. */
inline look_if_due() {
#ifdef WATCHED
    if
    :: !looked && proc == 2 -> atomic { registryMutex == 0 -> registryMutex = me }; registryMutex = 0
    :: else -> skip
    fi;
    atomic { prompted = !looked || endReport[me]; endReport[me] = false };
#ifdef ONLY_ON_REPORT
    if
    :: prompted ->
#else
    if
    :: prompted || lookAgain || slices >= ROUTINE ->
#endif
       recover_token_taker(0);
       recover_token_taker(1);
       atomic { lookAgain = deferred || prompted; looked = true; slices = 0; deferred = false }
    :: else -> skip
    fi;
    prompted = false
#else
    recover_token_taker(0);
    recover_token_taker(1);
    deferred = false
#endif
}

/* SemaphoreKernelObject::Wait (untimed; with TIMED, holder 2's may give up
 * after a slice): sets done once it holds a unit. */
inline semaphore_wait() {
    waiting[me] = true;
    do
    :: g = G;
       try_take();
#if defined(CLOSED_WAIT) && defined(HAND_OFF)
       /* Given back: the sleep's loop begins (SleepForUnit), its take first. */
       if
       :: done -> hand_off_give_back(); if :: !done -> g = G; try_take() :: else -> skip fi
       :: else -> skip
       fi;
#endif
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
          others_hold();
          if :: takers -> look_if_due() :: else -> skip fi;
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
                fi;
#ifdef WATCHED
                if :: takers && slices < ROUTINE -> slices++ :: else -> skip fi
#else
                skip
#endif
             :: else -> skip /* G changed: returns at once */
             fi
#ifdef TIMED
             ;
             if
             :: me == 2 ->
                /* At the deadline: one more try, and a look if one is due. */
                if
                :: try_take();
                   if
                   :: !done -> others_hold(); if :: takers -> look_if_due() :: else -> skip fi;
                      if :: recovered -> try_take(); recovered = false :: else -> skip fi
                   :: else -> skip
                   fi;
                   timedOut = !done;
                   break
                :: skip
                fi
             :: else -> skip
             fi
#endif
          fi;
          takers = false
       :: else -> skip
       fi;
       g = 0
    od;
    waiting[me] = false;
    g = 0
}

/* Release(me, 1): first a token of its own, else one it did not take. */
inline release_own(i) {
    if :: token[i] == TAKEN(proc) -> cas_token(i, TAKEN(proc), FREE) :: else -> skip fi
}
/* FreeOthersUnit's step on token i: a unit it did not take, not set aside. */
inline free_other(i) {
    t = token[i];
    if
    :: t < RES && (t == ABSENT || (t > TAKEN(0) && t != TAKEN(proc))) -> cas_token(i, t, FREE)
    :: else -> skip
    fi;
    t = 0
}
inline free_others() {
    free_other(0);
    if :: !done -> free_other(1) :: else -> skip fi
}
/* Release(me, 1) asking for the count: under releaseLock, its own unit
 * first (ReleaseUnderLock), which it holds here. */
inline release_counted() {
    lock_release_lock();
    release_own(0);
    if :: !done -> release_own(1) :: else -> skip fi;
    unlock_release_lock();
    if :: done -> announce() :: else -> skip fi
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
       /* A release that fails finds nothing set aside by a dead releaser. */
       if :: !done -> assert(!(token[0] & RES) && !(token[1] & RES)) :: else -> skip fi;
       unlock_release_lock()
#endif
    :: else -> skip
    fi;
    if
    :: done -> announce()
    :: else -> skip /* fails with nothing changed */
    fi
}

/* Release(me, 2), under releaseLock: reserve (keeping the code), then free or
 * put back. */
inline reserve(i) {
    t = token[i];
    if
    :: t < RES && (t == ABSENT || t > TAKEN(0)) ->
       cas_token(i, t, t | RES);
       if :: done -> n++; done = false :: else -> skip fi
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
       if :: token[0] & RES -> token[0] = CODE(token[0]) :: else -> skip fi;
       if :: token[1] & RES -> token[1] = CODE(token[1]) :: else -> skip fi;
       unlock_release_lock()
    :: else ->
       if :: CODE(token[0]) != TAKEN(proc) || CODE(token[1]) != TAKEN(proc) -> lockStyle = false :: else -> skip fi;
       token[0] = FREE; token[1] = FREE;
       unlock_release_lock();
       announce()
    fi;
    n = 0
}

/* The deletion at the process's last reference to the object
 * (CloseSharedRegionGivingNothingBack with the semaphore's settle): where
 * the close's give-back was cut short, GiveBackUnchanged again; the number
 * stays while it holds a unit other than an unchanged one of those the close
 * saw (HoldsUnitsTakenSince), else the descriptor's close: reported to every
 * watch, and the number lock goes. */
#define TAKEN_SINCE(i) (CODE(token[i]) == TAKEN(proc) && !(left[i] && !moved[i]))
inline delete_object() {
#ifdef LATE_GIVEBACK
    recover_units(proc);
    held = false;
#elif !defined(WHOLE_ONLY)
    if :: !wholeGiveBack -> recover_units(proc); held = false :: else -> skip fi;
#endif
    if
#if defined(WHOLE_ONLY)
    :: atomic { wholeGiveBack && (CODE(token[0]) == TAKEN(proc) || CODE(token[1]) == TAKEN(proc)) -> skip }
#elif !defined(DROPPED_NUMBER)
    :: atomic { lockStyle && (TAKEN_SINCE(0) || TAKEN_SINCE(1)) -> skip }
#endif
    :: else -> report_close(); holderLock[proc] = 0
    fi;
#ifdef CLOSED_WAIT
    deleted = true
#else
    skip
#endif
}

/* The close's look at token i before its give-back (WordsOf). */
inline note_held(i) {
    atomic {
        left[i] = (CODE(token[i]) == TAKEN(proc)); moved[i] = false;
#ifdef CLOSED_WAIT
        seen[i] = true
#else
        skip
#endif
    }
}

/* Holder 1's close of the process's last handle (OnClose): what its process
 * holds, then those tokens back if unchanged, with a bound, in the closing
 * thread; then the object's deletion, there or (CLOSED_WAIT) at the end of
 * a wait in progress. */
inline last_close() {
    closing = true;
#ifndef LATE_GIVEBACK
    note_held(0);
    note_held(1);
    recover_units(me);
    wholeGiveBack = held;
    held = false;
#endif
#ifdef CLOSED_WAIT
    atomic { closed = true; if :: waiting[4] -> deleter = 4 :: else -> deleter = 1 fi };
    if :: deleter == 1 -> delete_object() :: else -> skip fi
#else
    delete_object();
    closed = true
#endif
}

/* The kernel at a death, first part: the thread's robust locks. The
 * descriptor's close follows (Kernel). Inside an atomic block. */
inline die() {
    dead[proc] = true; queued[me] = false;
    if :: releaseLock == me -> releaseLock = 0; releaseLockDied = true :: else -> skip fi;
    if :: watchMutex == me -> watchMutex = 0 :: else -> skip fi;
    if :: recoveryMutex == me -> recoveryMutex = 0 :: else -> skip fi;
#ifndef WATCHED
    /* Without watches the descriptor's close is part of the same step. */
    if :: holderLock[1] == proc -> holderLock[1] = 0 :: else -> skip fi;
    if :: holderLock[2] == proc -> holderLock[2] = 0 :: else -> skip fi;
    if :: holderLock[3] == proc -> holderLock[3] = 0 :: else -> skip fi
#endif
}

proctype Holder(byte me; byte proc) {
    byte g, t, n, slices, took;
    bool done, recovered, deferred, flagged, held, freed, takers, style, gaveBack;
    bool looked, lookAgain, prompted, timedOut;
    {
        if
        :: me == 1 ->
#ifdef CLOSED_WAIT
           waitBegun;
           last_close()
#else
           if
           :: release_one()
           :: last_close()
           fi
#endif
#ifdef CLOSED_WAIT
        :: me == 4 -> /* in its wait at the close, on the closed handle */
           atomic { waitBegun = true; waiting[me] = true };
           semaphore_wait();
           /* The end of the last call on the closed object deletes it. */
           if :: deleter == 4 -> delete_object() :: else -> skip fi
#endif
#ifdef CLOSED_WAIT
        :: me == 2 -> /* one unit given back lock-free or under the lock, then another wait */
           semaphore_wait();
           done = false;
           if
           :: release_one()
           :: release_counted()
           fi;
           done = false;
           semaphore_wait();
           done = false;
           release_one()
#endif
#ifdef STRAY
        :: me == 3 -> /* gives back units it did not take */
           if
           :: release_one()
           :: release_two()
           fi
#endif
        :: else ->
           semaphore_wait();
           if
           :: !timedOut -> done = false; release_one()
           :: else -> skip
           fi
        fi
    } unless {
        if
        :: atomic { dying[proc] -> die() }
        :: atomic { stopping[me] -> stopped[me] = true }
        fi
    }
}

/* A process that opens the name once holder 1 has died: TakeHolderNumber
 * takes up number 1 when its lock is free, giving back what it left; then
 * it takes a unit, which bears number 1, and gives it back. */
proctype Newcomer() {
    byte me = NEWCOMER, proc = NEWCOMER, g, t;
    bool done, held, freed, style;
end_unneeded:
    dead[1];
    atomic { holderLock[1] == 0 -> holderLock[1] = NEWCOMER };
    recover_units(1);
    held = false;
    if
    :: token[0] == FREE -> cas_token(0, FREE, TAKEN(1))
    :: token[1] == FREE -> cas_token(1, FREE, TAKEN(1))
    :: else -> skip
    fi;
    if
    :: done ->
       done = false;
       if :: token[0] == TAKEN(1) -> cas_token(0, TAKEN(1), FREE) :: else -> skip fi;
       if :: !done && token[1] == TAKEN(1) -> cas_token(1, TAKEN(1), FREE) :: else -> skip fi;
       assert(done);
       announce()
    :: else -> skip
    fi;
    holderLock[1] = 0
}

/* The kernel at a death or exec, second part: the descriptor's release,
 * reported to every watch (fsnotify) before its locks (the number's, and
 * those it held as a recoverer) go. */
inline close_descriptor(p) {
    atomic { dead[p] && !reported[p] -> reported[p] = true; report_close() };
    if :: holderLock[1] == p -> holderLock[1] = 0 :: else -> skip fi;
    if :: holderLock[2] == p -> holderLock[2] = 0 :: else -> skip fi;
    if :: holderLock[3] == p -> holderLock[3] = 0 :: else -> skip fi
}
#ifdef WATCHED
active proctype Kernel() {
end_idle:
    do
    :: close_descriptor(1)
    :: close_descriptor(2)
    :: close_descriptor(3)
    od
}
#endif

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
    /* The table's lock, then the registry's; nothing in this model holds
     * either while it waits. */
    atomic { tableMutex == 0 -> tableMutex = SIBLING };
    atomic { registryMutex == 0 -> registryMutex = SIBLING };
    registryMutex = 0;
    tableMutex = 0;
#endif
    siblingDone = true
}

/* One death in a run, of any holder at any step, or none; with STOP, one
 * other holder may stop for ever. */
active proctype Fate() {
#if defined(CLOSED_WAIT) && defined(HAND_OFF)
    /* Kept small: the give-back beside the close needs no death. */
    skip
#elif defined(CLOSED_WAIT)
    if :: dying[1] = true :: dying[2] = true :: skip fi
#elif defined(FORK) || defined(RECOVERING) || defined(WATCHED)
    /* Kept small: holder 1 may die, holder 3 stop. */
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
        run Holder(1, 1); run Holder(2, 2);
#if defined(CLOSED_WAIT)
        token[0] = FREE; run Holder(4, 1)
#elif defined(RECOVERING)
        run Holder(4, 2); run Newcomer()
#elif !defined(WATCHED)
        run Holder(3, 3)
#endif
#ifdef FORK
        ; run Sibling()
#endif
    }
}

#ifdef CLOSED_WAIT
/* The unit thread 4 obtained after the close stays its process's. */
active proctype KeptUnit() {
end_watching:
    atomic {
        keptAt != 0 && !dead[1] && CODE(token[keptAt - 1]) != TAKEN(1) ->
        assert(false)
    }
}

/* Once the wait and the deletion are over, a number kept for the living
 * process holds only the unit the wait obtained and those the close saw
 * and could not give back: none taken by nobody. */
#define UNACCOUNTED(i) (CODE(token[i]) == TAKEN(1) && keptAt != i + 1 && !(left[i] && !moved[i]))
active proctype NoUnitTakenByNobody() {
end_watching:
    atomic {
        deleted && !waiting[4] && !dead[1] && holderLock[1] == 1 &&
        (UNACCOUNTED(0) || UNACCOUNTED(1)) -> assert(false)
    }
}
#endif

/* A token is FREE; (lock style) a token is held by a dead holder whose
 * number no stopped process holds (as a recoverer of it). */
#define A_FREE (token[0] == FREE || token[1] == FREE)
#define NUMBER_STOPPED(x) (holderLock[x] != 0 && stopped[holderLock[x]])
#define DEAD_AND_FREE(t, x) (t == TAKEN(x) && dead[x] && !NUMBER_STOPPED(x))
#define TAKEN_BY_DEAD(t) (DEAD_AND_FREE(t, 1) || DEAD_AND_FREE(t, 2) || DEAD_AND_FREE(t, 3))
#define RECOVERABLE (lockStyle && (TAKEN_BY_DEAD(token[0]) || TAKEN_BY_DEAD(token[1])))
#define LOCK_STOPPED (releaseLock != 0 && stopped[releaseLock])
/* Not asleep for ever while c holds. */
#define NOT_STRANDED(i, c) (<> (!queued[i] || !(c) || stopped[i]))
/* Not waiting for ever while c holds, unless stopped or dead. */
#define NOT_KEPT(i, c) (<> (!waiting[i] || !(c) || stopped[i] || dead[i]))

ltl free_units_reach_sleepers { [] (NOT_STRANDED(2, A_FREE) && NOT_STRANDED(3, A_FREE)) }
ltl dead_holders_units_reach_waiters {
    [] (NOT_KEPT(2, RECOVERABLE && !LOCK_STOPPED) && NOT_KEPT(3, RECOVERABLE && !LOCK_STOPPED))
}
/* Holder 1's last close returns unless holder 1 itself died or stopped; the
 * Sibling finishes unless its process died. */
ltl closer_goes_on { [] (closing -> <> (closed || dead[1] || stopped[1])) }
ltl sibling_goes_on { <> (siblingDone || dead[2]) }
