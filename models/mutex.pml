/*
 * The named mutex (common/linux/mutexes.cpp) over the kernel's robust futex
 * protocol: a process-shared robust pthread mutex whose word says who owns it
 * and whether that owner died, so that a dead owner is seen in the word itself.
 *
 * Three threads (ids 1..3, any of them may be in another process) lock and
 * release it; thread 1 does so twice. Any one of them may die at any step, and
 * the kernel's robust-list handling of that death is one atomic step. Waits are
 * timed or not; an untimed wait sleeps in slices (see SLICED_WAIT below). The
 * id of the one that died comes round: a newcomer given it releases the mutex
 * or closes its last handle, never having obtained it.
 *
 * Who owns it is what the thread's own record says (`owns`, t_owned in the
 * code), which a newcomer starts without; the word must agree (asserted).
 * The depth beside the word is shared, as in the code, and stays as it was
 * when an owner dies.
 *
 * Checks: asserts for one owner at a time, for the abandonment report, and for
 * the release refused to a non-owner; LTL (./pan -a -f) for the waiters:
 *   waiters_finish             every waiter in the end owns the mutex or times out
 *   free_mutex_reaches_waiter  nobody stays asleep while the mutex is free
 *   dead_owner_reaches_waiter  nobody stays asleep while its owner is dead
 *
 * Faults put back (spin -D...):
 *   PLANTED_FAULT  the old design: a death leaves the word alone and a watcher
 *                  only wakes the sleepers, so a waiter that checked the owner
 *                  just before it died sleeps for ever (dead_owner_reaches_waiter).
 *   UNSLICED_WAIT  an untimed wait sleeps in the kernel without a slice: a
 *                  waiter woken by a release and killed before it retakes the
 *                  word takes the wake with it, and once a fresh locker has
 *                  cleared the sleepers bit nobody wakes the others
 *                  (free_mutex_reaches_waiter).
 *   STORED_IDS     the owner's id kept beside the word (written after taking
 *                  it, cleared before the last release, left by a death) is
 *                  the owner test of a release and a last close: the
 *                  newcomer passes it, releases a mutex it never obtained and
 *                  wipes out the abandonment (safety).
 *
 * With HAND_OFF, the hand-off words beside the lock (internal/hand_off.h), in
 * the code's order: a barging try gives the mutex back while the hand-off is
 * marked and stands; a waiter that goes to sleep counts itself, holds off
 * while the hand-off stands until it starves or a counted waiter takes the
 * mutex, then sleeps on the lock; obtained or at its limit it takes itself
 * off the count. Time is the Clock process: once a waiter is counted its
 * starving time may come, and with it the hand-off's; time passes only while
 * every waiter sleeps (a waiter that runs sleeps or has the mutex within
 * microseconds, a starving time is a millisecond). A dead or stopped
 * waiter's count is forgotten (the Ager, for the buckets that pass). The
 * plain run (deaths at any step, a releaser's between its mark and its
 * unlock included, timed waits, a last close) runs with it too, and two
 * arrangements of its own:
 *   FAIRNESS  thread 1 takes and releases the mutex for ever, thread 2 waits
 *             once: waiters_finish says thread 2's wait ends. Put back
 *             BARGING_RETAKE (a try that took the mutex free keeps it,
 *             hand-off or not) and thread 1 can keep it from thread 2 for
 *             ever, as a barging mutex does.
 *   STOP      thread 1 waits twice, thread 3 once, and thread 3 may be
 *             stopped for ever or killed while it is counted: waiters_finish
 *             says thread 1's waits end. Put back UNBOUNDED_HOLDOFF (a
 *             held-off waiter waits only for a take, not until it starves)
 *             and a waiter can stay held off for ever behind a stopped
 *             waiter's forgotten count.
 */

#define NT 3
#define TIDMASK 3
#define WAITERS 4     /* FUTEX_WAITERS */
#define OWNER_DIED 8  /* FUTEX_OWNER_DIED */
#define TID(w) ((w) & TIDMASK)

#ifdef PLANTED_FAULT
#define UNSLICED_WAIT
#endif

byte word;              /* the mutex word: owner thread id | WAITERS | OWNER_DIED */
byte depth;             /* MutexState.depth: levels held, written by the owner */
bool abandoned;      /* MutexKernelObject's own flag: the owner closed its last handle */
byte ended;             /* the id of the thread that died, for the newcomer to take */
#ifdef STORED_IDS
byte ownerId;           /* the old ownerThread beside the word */
#define OWNER_TEST (ownerId == me && depth > 0)
#else
#define OWNER_TEST owns /* FindOwned: this thread's own record */
#endif
bool queued[NT + 1]; /* in the kernel's futex queue for word */
bool pending[NT + 1]; /* robust_list.list_op_pending points at this mutex */
bool dying[NT + 1];  /* the killer chose this thread */

#ifdef HAND_OFF
/* The hand-off words, as the properties need them: the counted waiters, whether
 * the hand-off stands (its time has come), the mark a barging try reads, the
 * counted takes (mod 2) with the held-off mark, and the sleepers on it. */
byte counted;
bool standing;
bool marked;
bit takes;
bool heldOff;
bool queuedT[NT + 1];   /* asleep on the takes word */
bool counts[NT + 1];    /* this thread's count is in the word */
bool starved[NT + 1];   /* this thread's starving time has come */
bool stopping[NT + 1];  /* the killer stops this thread instead */
bool stopped[NT + 1];
bool gone[NT + 1];      /* dead */
/* A thread in a wait that is not asleep: it runs until it sleeps or has the
 * mutex in far less than a starving time, so no waiter starves meanwhile. */
#define RUNNING(i) (pending[i] && !queued[i] && !queuedT[i] && !stopped[i] && !gone[i])
#define TIME_MAY_PASS (!RUNNING(1) && !RUNNING(2) && !RUNNING(3))
#endif

/* Ghosts, for the properties only. */
byte holder;          /* who owns it */
bool owed;            /* an abandonment not yet reported to an owner */
bool ownerDead;       /* the owner died and nobody has taken the mutex since */

#ifdef PLANTED_FAULT
bool alive[NT + 1];
bool deathSeen = true; /* the watcher has woken the sleepers after the last death */
#endif

/* FUTEX_WAKE(word, 1): call inside an atomic block. */
inline futex_wake_one() {
    if
    :: queued[1] -> queued[1] = false
    :: queued[2] -> queued[2] = false
    :: queued[3] -> queued[3] = false
    :: else -> skip
    fi
}

/* What the waiter takes to mean "nobody holds it", and "its owner died". */
#ifdef PLANTED_FAULT
#define GONE(w) (TID(w) == 0 || !alive[TID(w)]) /* the old waiter's liveness check */
#define DIED(w) (TID(w) != 0)
#else
#define GONE(w) (TID(w) == 0)
#define DIED(w) (((w) & OWNER_DIED) != 0)
#endif

/*
 * FUTEX_WAIT(word, val) as called from MutexKernelObject::Wait (through the pthread
 * timed lock). Ends woken, at the deadline (timed), or at the end of a slice
 * (untimed: Wait then calls the lock again, which starts afresh).
 */
inline futex_wait(val) {
    if
    :: atomic { word == val -> queued[me] = true }
       if
       :: !queued[me]
       :: atomic { timed && queued[me] -> queued[me] = false; expired = true }
#ifndef UNSLICED_WAIT
       :: atomic { !timed && queued[me] && word != val -> queued[me] = false; slept = false }
#endif
       fi
    :: else -> skip /* the word changed: returns at once */
    fi
}

/* One CAS of a waiter that read the word free (or its owner dead). */
inline lock_take() {
    atomic {
        if
        :: word == w ->
           word = me | (w & WAITERS) | (slept -> WAITERS : 0);
           assert(holder == 0);
           holder = me; ownerDead = false; got = true;
           died = DIED(w); pending[me] = false
        :: else -> skip /* CAS failed */
        fi
    }
}

#ifdef HAND_OFF
/* Time passes as a counted waiter goes round the lock's loop: by its round
 * STARVING_ROUND its starving time has come. Under FAIRNESS the Clock may
 * bring it sooner; elsewhere it may come at any round. */
#ifdef FAIRNESS
#define STARVING_ROUND 2
#else
#define STARVING_ROUND 0
#endif
#define WAITED() \
    if \
    :: counts[me] && sleeps < STARVING_ROUND -> sleeps++ \
    :: counts[me] && sleeps < STARVING_ROUND -> atomic { starved[me] = true; standing = true } \
    :: counts[me] && sleeps >= STARVING_ROUND -> atomic { starved[me] = true; standing = true } \
    :: else -> skip \
    fi
#else
#define WAITED() skip
#endif

/* One round of the pthread lock's loop: take it, or set WAITERS and sleep. */
inline lock_round() {
    w = word;
    if
    :: GONE(w) -> lock_take() /* free, or its owner died: take it */
    :: else -> /* owned: set WAITERS, then sleep while the word is unchanged */
       if
       :: (w & WAITERS) == 0 ->
          atomic {
              if
              :: word == w -> word = w | WAITERS; w = word
              :: else -> w = 0 /* CAS failed: reload */
              fi
          }
       :: else -> skip
       fi;
       if
       :: w != 0 ->
          futex_wait(w);
          slept = true;
          if :: expired -> pending[me] = false :: else -> skip fi
       :: else -> skip
       fi
    fi
}

/* Lets go of the word (an unlock): exchange to 0, FUTEX_WAKE(1) if WAITERS. */
inline unlock_word() {
    pending[me] = true;
    atomic { old = word; word = 0; holder = 0; owed = owed || closing }
    if :: (old & WAITERS) != 0 -> atomic { futex_wake_one() } :: else -> skip fi;
    pending[me] = false
}

#ifdef HAND_OFF
/* FUTEX_WAKE(takes, 1), or the mark taken off when nobody sleeps there. */
inline takes_wake_one() {
    if
    :: queuedT[1] -> queuedT[1] = false
    :: queuedT[2] -> queuedT[2] = false
    :: queuedT[3] -> queuedT[3] = false
    :: else -> heldOff = false
    fi
}

/* HandOff::Count: counted, marking a hand-off that stands. */
inline hand_off_count() {
    atomic {
        counted++; counts[me] = true; starved[me] = false; sleeps = 0;
        myTakes = takes; after = standing;
        if :: standing -> marked = true :: else -> skip fi
    }
}

/* HandOff::Leave: off the count; a take flips the takes and lets the waiter
 * held off longest queue; the first waiter served that came after the
 * hand-off began ends it; the last one off ends it and wakes every held-off
 * waiter. */
inline hand_off_leave() {
    atomic {
        if :: counts[me] -> counts[me] = false; counted-- :: else -> skip fi;
        if
        :: got ->
           if :: after && !starved[me] && standing -> standing = false :: else -> skip fi;
           takes = 1 - takes;
           if :: heldOff -> takes_wake_one() :: else -> skip fi
        :: else -> skip
        fi;
        if
        :: counted == 0 ->
           standing = false;
           queuedT[1] = false; queuedT[2] = false; queuedT[3] = false; heldOff = false
        :: else -> skip
        fi;
        marked = standing
    }
}

/* The rest of a wait that did not obtain the mutex at its tries: counted,
 * held off while it may not queue, then asleep on the lock in slices (each
 * followed by a renewal, which marks a hand-off that stands). */
inline sleep_for_lock() {
    hand_off_count();
    do
    :: got || expired -> break
    :: !got && !expired && !mayQueue ->
       if
       :: starved[me] || takes != myTakes || !standing -> mayQueue = true
       :: else ->
          /* HandOff::HoldOff: the held-off mark, then FUTEX_WAIT(takes) */
          if
          :: atomic { takes == myTakes -> heldOff = true; queuedT[me] = true }
             if
             :: !queuedT[me]
#ifndef UNBOUNDED_HOLDOFF
             /* at its starving time, which comes while it sleeps */
             :: atomic { queuedT[me] && TIME_MAY_PASS -> queuedT[me] = false; starved[me] = true }
#endif
             :: atomic { timed && queuedT[me] -> queuedT[me] = false; expired = true; pending[me] = false }
             fi
          :: else -> skip /* a take came: returns at once */
          fi
       fi
    :: !got && !expired && mayQueue ->
       WAITED();
       lock_round();
       if :: standing && !got -> marked = true :: else -> skip fi /* Renew */
    od;
    hand_off_leave()
}
#endif

/* MutexKernelObject::Wait: leaves owns set when it owns the mutex, clear on timeout. */
inline mutex_wait() {
    if
    :: owns -> assert(holder == me && TID(word) == me); depth++ /* recursion */
    :: else ->
       pending[me] = true;
#ifdef HAND_OFF
       /* The first try, then the spin (two tries, its budget), which barge:
        * a try that took the mutex free while the hand-off is marked and
        * stands gives it back at once; the spin stops at such a hand-off
        * before it reads the word; a mark the clock does not bear out comes
        * off. */
       sleeps = 0;
       do
       :: atomic { marked && !standing -> marked = false }
       :: sleeps > 0 && marked && standing -> break
       :: sleeps == 3 -> break
       :: sleeps < 3 && (sleeps == 0 || !(marked && standing)) ->
          sleeps++;
          w = word;
          if
          :: GONE(w) ->
             lock_take();
             if
             :: got && !died ->
#ifndef BARGING_RETAKE
                if
                :: marked && standing -> got = false; unlock_word(); pending[me] = true
                :: else -> skip
                fi;
#endif
                break
             :: got && died -> break
             :: else -> skip
             fi
          :: else -> break /* held: the spin ends, or has read on and ends now */
          fi
       od;
       if :: !got -> sleep_for_lock() :: else -> skip fi;
#else
       do
       :: got || expired -> break
       :: else -> lock_round()
       od;
#endif
       /* RecordOwner: the depth, the record, then WAIT_ABANDONED for a death
        * (OWNER_DIED, made consistent) or for the last close of an owner (the
        * flag). */
       if
       :: got ->
          depth = 1;
          owns = true;
#ifdef STORED_IDS
          ownerId = me;
#endif
          if :: abandoned -> abandoned = false; died = true :: else -> skip fi;
          assert(died == owed);
          owed = false; died = false
       :: else -> skip
       fi
    fi
}

/* MutexKernelObject::Release, one level; `closing` when the last close lets go. */
inline mutex_release() {
    if
    :: !OWNER_TEST -> assert(holder != me) /* ERROR_NOT_OWNER, nothing changes */
    :: else ->
       assert(holder == me && TID(word) == me); /* else EndIfDisputed ends the process */
       depth--;
       if
       :: depth == 0 ->
          owns = false;
#ifdef STORED_IDS
          ownerId = 0;
#endif
#ifdef HAND_OFF
          /* MarkHandOff: at a release that wakes a sleeper, or at the pace of
           * the thread's looks at the clock: maybe. */
          if :: counted > 0 && standing -> marked = true :: skip fi;
#endif
          unlock_word()
       :: else -> skip
       fi
    fi
}

/* What a thread may do besides locking and releasing. */
#define RECURSES 1 /* obtains it twice before releasing */
#define CLOSES 2   /* may close its last handle while it owns it */
#define STRAY 4    /* calls Release first, without owning it */
#define TIMES 8    /* its waits may be timed */
#define LOOPS 16   /* takes and releases the mutex for ever */

proctype Thread(byte me; byte rounds; byte does) {
    byte w, old;
    bool timed, expired, slept, died, closing, got, owns;
#ifdef HAND_OFF
    bit myTakes;
    bool after, mayQueue;
    byte sleeps;
#endif
    {
        if :: does & STRAY -> mutex_release() :: else -> skip fi;
        do
        :: rounds == 0 -> break
        :: rounds > 0 ->
           if :: (does & LOOPS) == 0 -> rounds-- :: else -> skip fi;
           if :: does & TIMES -> if :: timed = true :: skip fi :: else -> skip fi;
           mutex_wait();
           d_step {
               timed = false; expired = false; slept = false; got = false; w = 0;
#ifdef HAND_OFF
               after = false; mayQueue = false; myTakes = 0
#endif
           }
           if
           :: owns ->
              if :: does & RECURSES -> mutex_wait() :: else -> skip fi;
              if
              :: does & CLOSES -> closing = true; abandoned = true; rounds = 0 /* OnClose */
              :: skip /* Release each level */
              fi;
              do
              :: owns -> mutex_release()
              :: else -> break
              od;
              old = 0
           :: else -> skip /* timed out */
           fi
        od
    } unless {
#ifdef HAND_OFF
        /* Stopped for ever (never while it owns the mutex: then the others
         * wait to their limit, as documented), keeping whatever it is in. */
        if
        :: atomic { stopping[me] && !owns && TID(word) != me && holder != me -> stopped[me] = true }
end_stopped:
           false
        :: atomic { dying[me] -> gone[me] = true }
        fi;
#endif
        /* Death or exec: the kernel walks the robust list. */
        atomic {
            dying[me];
            queued[me] = false;
#ifdef HAND_OFF
            queuedT[me] = false;
#endif
            ended = me;
#ifdef PLANTED_FAULT
            alive[me] = false;
            if :: holder == me -> holder = 0; owed = true; ownerDead = true; deathSeen = false
            :: else -> skip
            fi
#else
            if
            :: TID(word) == me ->
               old = word; word = (word & WAITERS) | OWNER_DIED;
               holder = 0; owed = true; ownerDead = true;
               if :: (old & WAITERS) != 0 -> futex_wake_one() :: else -> skip fi
            :: TID(word) == 0 && pending[me] ->
               /* Interrupted between release and wake, or woken and not yet
                * owner: the kernel (5.5 on) passes the wake on. */
               futex_wake_one()
            :: else -> skip
            fi;
#endif
            pending[me] = false
        }
    }
}

#ifdef PLANTED_FAULT
/* The old death watcher: on the owner's pidfd it wakes every sleeper. */
active proctype Watcher() {
end:
    do
    :: atomic { !deathSeen -> queued[1] = false; queued[2] = false; queued[3] = false; deathSeen = true }
    od
}
#endif

/*
 * A thread or process given the id of the one that died: it never obtained
 * the mutex, so its record is empty. It releases the mutex, or closes its
 * process's last handle to it (OnClose lets go only of what it owns).
 */
#ifndef STOP
active proctype Newcomer() {
    byte me, w, old;
    bool closing, owns;
end:
    atomic { ended != 0 -> me = ended }
    if
    :: mutex_release()
    :: OWNER_TEST -> closing = true; abandoned = true;
       do
       :: OWNER_TEST -> mutex_release()
       :: else -> break
       od
    :: !OWNER_TEST -> skip
    fi
}
#endif

/* One death in a run, of any thread at any step, or none. A spurious wake-up
 * is left out: it does what the end of a slice does. */
active proctype Killer() {
    if
#if defined(FAIRNESS)
    :: skip
#elif defined(STOP)
    :: stopping[3] = true
    :: dying[3] = true
    :: skip
#else
    :: dying[1] = true
    :: dying[2] = true
    :: dying[3] = true
    :: skip
#endif
    fi
}

#ifdef HAND_OFF
/* Time: once a waiter is counted its starving time may come, and with it the
 * hand-off's (again after a waiter that came later ended it). */
#ifdef FAIRNESS
active proctype Clock() {
end:
    do
    :: atomic { TIME_MAY_PASS && counted > 0 && !standing -> standing = true }
    :: atomic { TIME_MAY_PASS && counts[1] && !starved[1] -> starved[1] = true }
    :: atomic { TIME_MAY_PASS && counts[2] && !starved[2] -> starved[2] = true }
    :: atomic { TIME_MAY_PASS && counts[3] && !starved[3] -> starved[3] = true }
    od
}
#endif

/* The buckets that pass: the count of a waiter that no longer renews (dead or
 * stopped) is forgotten, and with the last count the hand-off. */
inline forget(i) {
    atomic {
        (gone[i] || stopped[i]) && counts[i] ->
        counts[i] = false; counted--;
        if :: counted == 0 -> standing = false; marked = false :: else -> skip fi
    }
}

active proctype Ager() {
end:
    do
    :: forget(1)
    :: forget(2)
    :: forget(3)
    od
}
#endif

init {
    atomic {
#ifdef PLANTED_FAULT
        alive[1] = true; alive[2] = true; alive[3] = true;
#endif
#if defined(FAIRNESS)
        run Thread(1, 1, LOOPS);
        run Thread(2, 1, 0)
#elif defined(STOP)
        run Thread(1, 2, 0);
        run Thread(3, 1, 0)
#elif defined(CROWD)
        run Thread(1, 2, 0);
        run Thread(2, 1, 0);
        run Thread(3, 1, 0)
#else
        run Thread(1, 2, RECURSES | STRAY);
        run Thread(2, 2, CLOSES | TIMES)
#endif
    }
}

/* TID(word) == 0, spelt without the bit operators that LTL lacks. */
#define FREE (word == 0 || word == WAITERS || word == OWNER_DIED || word == (WAITERS + OWNER_DIED))
#ifdef HAND_OFF
/* A wait ends, unless its thread was stopped for ever. */
#define FINISHES(i) (pending[i] -> <> (!pending[i] || stopped[i]))
#else
#define FINISHES(i) (pending[i] -> <> !pending[i])
#endif
/* Not asleep for ever while c holds. */
#define NOT_STRANDED(i, c) (<> (!queued[i] || !(c)))

ltl waiters_finish { [] (FINISHES(1) && FINISHES(2) && FINISHES(3)) }
ltl free_mutex_reaches_waiter {
    [] (NOT_STRANDED(1, FREE) && NOT_STRANDED(2, FREE) && NOT_STRANDED(3, FREE))
}
ltl dead_owner_reaches_waiter {
    [] (NOT_STRANDED(1, ownerDead) && NOT_STRANDED(2, ownerDead) && NOT_STRANDED(3, ownerDead))
}
