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

/* MutexKernelObject::Wait: leaves owns set when it owns the mutex, clear on timeout. */
inline mutex_wait() {
    if
    :: owns -> assert(holder == me && TID(word) == me); depth++ /* recursion */
    :: else ->
       pending[me] = true;
       do
       :: w = word;
          if
          :: GONE(w) -> /* free, or its owner died: take it */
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
             if :: got -> break :: else -> skip fi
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
                if
                :: expired -> pending[me] = false; break
                :: else -> skip
                fi
             :: else -> skip
             fi
          fi
       od;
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
          pending[me] = true;
          atomic { old = word; word = 0; holder = 0; owed = owed || closing }
          if :: (old & WAITERS) != 0 -> atomic { futex_wake_one() } :: else -> skip fi;
          pending[me] = false
       :: else -> skip
       fi
    fi
}

/* What a thread may do besides locking and releasing. */
#define RECURSES 1 /* obtains it twice before releasing */
#define CLOSES 2   /* may close its last handle while it owns it */
#define STRAY 4    /* calls Release first, without owning it */
#define TIMES 8    /* its waits may be timed */

proctype Thread(byte me; byte rounds; byte does) {
    byte w, old;
    bool timed, expired, slept, died, closing, got, owns;
    {
        if :: does & STRAY -> mutex_release() :: else -> skip fi;
        do
        :: rounds == 0 -> break
        :: rounds > 0 ->
           rounds--;
           if :: does & TIMES -> if :: timed = true :: skip fi :: else -> skip fi;
           mutex_wait();
           d_step { timed = false; expired = false; slept = false; got = false; w = 0 }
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
        /* Death or exec: the kernel walks the robust list. */
        atomic {
            dying[me];
            queued[me] = false;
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

/* One death in a run, of any thread at any step, or none. A spurious wake-up
 * is left out: it does what the end of a slice does. */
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
#ifdef PLANTED_FAULT
        alive[1] = true; alive[2] = true; alive[3] = true;
#endif
#ifdef CROWD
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
#define FINISHES(i) (pending[i] -> <> !pending[i])
/* Not asleep for ever while c holds. */
#define NOT_STRANDED(i, c) (<> (!queued[i] || !(c)))

ltl waiters_finish { [] (FINISHES(1) && FINISHES(2) && FINISHES(3)) }
ltl free_mutex_reaches_waiter {
    [] (NOT_STRANDED(1, FREE) && NOT_STRANDED(2, FREE) && NOT_STRANDED(3, FREE))
}
ltl dead_owner_reaches_waiter {
    [] (NOT_STRANDED(1, ownerDead) && NOT_STRANDED(2, ownerDead) && NOT_STRANDED(3, ownerDead))
}
