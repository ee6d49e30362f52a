/*
 * The handle table's in-call records and deferred deletion
 * (common/linux/internal/handle_table.h and .cpp) as a SPIN model.
 *
 * Objects 0 (A) and 1 (B), each behind one handle. Thread T makes a call on
 * A, and a signal handler may interrupt it once, between any two of its
 * steps, to make a call on B on the same record; thread U makes a call on A
 * of its own; the closer C closes A's handle meanwhile. Memory is
 * sequentially consistent: the code's barriers (membarrier on the close's
 * side, compiler barriers on the calls') stand for exactly that between the
 * pairs the header names. Records are taken at the first lookup; C has none.
 *
 * Checked by assertions: no call uses a deleted object; nothing is deleted
 * twice; once everybody is done, A is deleted (no deferral is left behind).
 * The safety run's invalid end states: nobody blocks on the table's mutex.
 * With -DBEYOND a record names one call by one place only, so the handler's
 * call goes beyond the places and the record names every object; both of
 * T's calls are then on B.
 *
 * Faults put back (spin -D...):
 *   SINGLE_PLACE       one place per record, as before: the handler's call
 *                      overwrites the interrupted call's object and clears it,
 *                      so the close deletes A under T's call.
 *   PLACE_BEFORE_DEPTH the lookup writes its place before it raises the depth:
 *                      a handler in between takes the same level and clears it.
 *   LOOK_BEFORE_CLEAR  a call's end reads its mark before it clears its place:
 *                      the close marks it in between and sees it still there,
 *                      and A is left deferred for ever.
 *   NO_SECOND_LOOK     the close defers without looking again after marking:
 *                      a call that ended between its look and its mark is
 *                      never seen, and A is left deferred for ever.
 *   UNMARKED_BEYOND    (with BEYOND) a call beyond the places does not mark its
 *                      own record: a look by U kept A for T's depth, and T's
 *                      end does not look again.
 *   UNMARKED_REFUSAL   a lookup refused at its second load ends without a look:
 *                      another thread's look that saw its place meanwhile kept
 *                      A deferred, and nobody looks again.
 *
 * Run (from the project root): models/run_model.sh models/handle_table.pml safety pass
 */

#ifdef UNMARKED_BEYOND
#define BEYOND
#endif
/* With BEYOND, T's call and the handler's are both on B, the handler's
 * beyond the one place: then A is named by T's record only through its depth. */
#ifdef BEYOND
#define KLEVELS 1
#define T_OBJ 1
#define H_OBJ 1
#else
#define KLEVELS 2
#define T_OBJ 0
#define H_OBJ 1
#endif

#define NREC 2 /* records: T's (0), U's (1) */
#define NOBJ 2
#define NONE 255

bool open[NOBJ];          /* the handle's slot holds its value */
bool deleted[NOBJ];
bool deferred[NOBJ];
byte place[NREC * 2];     /* [record * 2 + level]: object + 1, or 0 */
byte depth[NREC];
bool marked[NREC];
bool taken[NREC];
byte mutex = NONE;        /* the table's mutex: the holder's _pid */

/* The handler: asked for by T between two steps, runs to its end meanwhile. */
bool handled = false;
bool interrupted = false;
byte tPid;

bool doneT, doneU, doneC;

inline lock() { atomic { mutex == NONE -> mutex = _pid } }
inline unlock() { assert(mutex == _pid); mutex = NONE }

/* A signal may come here, on T only. */
inline step() {
    if
    :: _pid == tPid && !handled -> handled = true; interrupted = true; !interrupted
    :: true -> skip
    fi
}

inline names(r, o, result) {
    result = depth[r] > KLEVELS || place[r * 2] == o + 1 ||
             (KLEVELS > 1 && place[r * 2 + 1] == o + 1)
}

inline delete(o) {
    assert(!deleted[o]);
    deleted[o] = true
}

/* Deletes every deferred object that no record names (DeleteDeferredUnused). */
inline delete_unused() {
    lock();
    o = 0;
    do
    :: o < NOBJ ->
        if
        :: deferred[o] ->
            named = false;
            r = 0;
            do
            :: r < NREC -> names(r, o, any); named = named || any; r++
            :: else -> break
            od;
            if
            :: !named -> deferred[o] = false; delete(o)
            :: else -> skip
            fi
        :: else -> skip
        fi;
        o++
    :: else -> break
    od;
    unlock()
}

/* Leave: the end of the call at `lvl` of record `r`. */
inline leave(r, lvl) {
#ifdef LOOK_BEFORE_CLEAR
    look = lvl == 0 && marked[r];
    step();
#endif
    if
#ifdef SINGLE_PLACE
    :: true -> place[r * 2] = 0; step(); depth[r] = lvl
#else
    :: lvl < KLEVELS -> place[r * 2 + lvl] = 0; step(); depth[r] = lvl
    :: else -> depth[r] = lvl
#endif
    fi;
    step();
#ifndef LOOK_BEFORE_CLEAR
    look = lvl == 0 && marked[r];
#endif
    if
    :: look -> marked[r] = false; step(); delete_unused()
    :: else -> skip
    fi
}

/* Find, the call's use of the object, and its end. */
inline call(r, obj) {
    if
    :: open[obj] ->
        step();
        taken[r] = true;
        step();
        lvl = depth[r];
        step();
        if
#ifdef SINGLE_PLACE
        :: true -> depth[r] = lvl + 1; step(); place[r * 2] = obj + 1
#else
        :: lvl < KLEVELS ->
#ifdef PLACE_BEFORE_DEPTH
            place[r * 2 + lvl] = obj + 1; step(); depth[r] = lvl + 1
#else
            depth[r] = lvl + 1; step(); place[r * 2 + lvl] = obj + 1
#endif
        :: else ->
#ifndef UNMARKED_BEYOND
            marked[r] = true;
#endif
            step(); depth[r] = lvl + 1
#endif
        fi;
        step();
        if
        :: open[obj] ->
            /* The call's body: it may read the object at any time till its end. */
            step();
            assert(!deleted[obj]);
            step();
            assert(!deleted[obj]);
            leave(r, lvl)
        :: else ->
            /* Refused: a look may have seen the place meanwhile and kept a
             * deferred object for it, so this end looks too. */
#ifndef UNMARKED_REFUSAL
            marked[r] = true;
#endif
            leave(r, lvl)
        fi
    :: else -> skip
    fi
}

proctype T() {
    byte lvl, o, r;
    bool look, named, any;
    tPid = _pid;
    call(0, T_OBJ);
    doneT = true
}

/* Runs on T's record while T waits between two steps. */
proctype Handler() {
    byte lvl, o, r;
    bool look, named, any;
end_idle:
    interrupted;
    call(0, H_OBJ);
    interrupted = false
}

proctype U() {
    byte lvl, o, r;
    bool look, named, any;
    call(1, 0);
    doneU = true
}

/* CloseHandle of A's handle. */
proctype C() {
    byte o, r;
    bool named, any, alone, all;
    lock();
    open[0] = false;
    unlock();
    /* OnClose runs here. No other thread's record taken: delete at once. */
    alone = !taken[0] && !taken[1];
    if
    :: alone -> delete(0)
    :: else ->
        /* Barrier; then mark every record that names A. */
        lock();
        all = false;
        r = 0;
        do
        :: r < NREC ->
            names(r, 0, any);
            if
            :: any -> marked[r] = true; all = true
            :: else -> skip
            fi;
            r++
        :: else -> break
        od;
        if
        :: all -> deferred[0] = true
        :: else -> skip
        fi;
        unlock();
        if
        :: !all -> delete(0)
        :: else ->
#ifndef NO_SECOND_LOOK
            /* Barrier; then look again. */
            delete_unused()
#else
            skip
#endif
        fi
    fi;
    doneC = true
}

init {
    open[0] = true;
    open[1] = true;
    atomic {
        run T();
        run Handler();
        run U();
        run C()
    }
    (doneT && doneU && doneC);
    /* The handler ran or T went by every point it could come at. */
    assert(deleted[0] && !deleted[1] && !deferred[0])
}
