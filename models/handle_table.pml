/*
 * The handle table's in-call records and deferred deletion
 * (common/linux/internal/handle_table.h and .cpp) as a SPIN model.
 *
 * Objects 0 (A) and 1 (B), each behind one handle. Thread T makes a call on
 * A, then holds the table's mutex (as Open and Close do; its looks for
 * deletions hold it with the same flag). A signal handler may interrupt T
 * once, between any two of its steps (in its call or inside the mutex), to
 * make a call on B on T's record, and a second handler may interrupt the
 * first once the same way: calls nest three deep, past the first record's
 * places (KLEVELS), so that further records are taken from the pool and
 * linked. With -DOTHER there is one handler, and thread U makes a call of
 * its own on the object the closer C closes: A's handle, or B's with
 * -DCLOSE_B (two handlers and U make too many states). Memory is
 * sequentially consistent: the code's barriers (membarrier on the close's
 * side, compiler barriers on the calls') stand for exactly that between the
 * pairs the header names. First records are taken at the first lookup; C
 * has none.
 *
 * Checked by assertions: no call uses a deleted object; nothing is deleted
 * twice; once everybody is done, the closed object is deleted or, deferred,
 * has T's record marked for T's next end (the only end that may leave a
 * mark, one inside the mutex); a handler takes the mutex only where a call
 * of T's raced the close of its own handle (the ghost `raced`). The safety
 * run's invalid end states: nobody blocks
 * on the table's mutex, T's handlers included. With -DWIDE the first record
 * has two places, so that only the second handler's call is past them.
 * With -DREUSE (and -DOTHER) U's thread ends after its call and gives its
 * record back, and a new thread takes it and makes a call on the object
 * that is never closed: no close may mark the newcomer's record. With
 * -DHANDLER_OPEN the first handler makes an Open of its own (not promised
 * to a handler, but it must not break the promised calls) where T does not
 * hold the mutex, and the second comes on T itself once the first is over.
 * With -DFORK the second handler forks, and the model goes on as the child
 * (no closer there): the child's fork handler frees the records that are not
 * T's; then every record T's chain links must still be taken, or another
 * thread of the child would take it too. Records taken from the pool name
 * their taker; T's first record is not taken from the pool here.
 *
 * Faults put back (spin -D...):
 *   SINGLE_PLACE       one place per thread, as at first: a handler's call
 *                      overwrites the interrupted call's object and clears it,
 *                      so the close deletes A under T's call.
 *   PLACE_BEFORE_DEPTH the lookup writes its place before it raises the depth:
 *                      a handler in between takes the same level and clears it.
 *   LOOK_BEFORE_CLEAR  a call's end reads its mark before it clears its place:
 *                      the close marks it in between and sees it still there,
 *                      and A is left deferred with nobody to look.
 *   NO_SECOND_LOOK     the close defers without looking again after marking:
 *                      a call that ended between its look and its mark is
 *                      never seen, and A is left deferred for ever.
 *   UNMARKED_REFUSAL   a lookup refused at its second load ends without a look:
 *                      another thread's look that saw its place meanwhile kept
 *                      the object deferred, and nobody looks again.
 *   DEEP_MARKS         the former design: a call past the first record's places
 *                      has no place, names every object by the depth and marks
 *                      its own record; the outermost handler's call then ends
 *                      marked inside T's mutex and waits for it for ever.
 *   NO_HOLD_CHECK      an end at depth 0 looks even while its thread holds the
 *                      mutex: a handler's call on B racing B's close ends
 *                      marked inside T's mutex and waits for it for ever.
 *   FURTHER_MARKED     a close marks the further record that names the object,
 *                      not the thread's first: the end at depth 0 never sees
 *                      the mark and B is left deferred with nobody to look.
 *   STALE_MARK         a close marks a record it saw naming the object without
 *                      checking its incarnation: the mark lands on the record
 *                      U gave back, and the newcomer's end finds it.
 *   FORK_BY_CHAIN      the child's fork handler keeps only the records T's chain
 *                      links: a further record taken by the call the fork
 *                      interrupted, and linked when it resumes, is freed.
 *   CLEARED_FLAG       the table lock's scope clears its thread's flag instead
 *                      of putting it back: the first handler's Open between T's
 *                      flag and its lock leaves T holding the mutex unflagged,
 *                      and the second handler's end, finding the mark a close
 *                      left as T's call ended, waits for the mutex for ever.
 *
 * Run (from the project root): models/run_model.sh models/handle_table.pml safety pass
 */

#ifdef WIDE
#define KLEVELS 2
#else
#define KLEVELS 1
#endif

/* The object whose handle C closes, and U's: A, or B with -DCLOSE_B. */
#ifdef CLOSE_B
#define CLOSED 1
#else
#define CLOSED 0
#endif

#define NREC 4  /* records: T's first (0), U's (1), two for T's further levels */
#define NOBJ 2
/* On T: its own code (0) and the handlers nested in it (1, 2); with -DOTHER
 * one handler only, and thread U (which three would make too many states). */
#ifdef OTHER
#define NCTX 2
#else
#define NCTX 3
#endif
#define NONE 255

bool open[NOBJ];              /* the handle's slot holds its value */
bool deleted[NOBJ];
bool deferred[NOBJ];
byte place[NREC * KLEVELS];   /* [record * KLEVELS + level % KLEVELS]: object + 1, or 0 */
byte depth[NREC];             /* in first records */
bool marked[NREC];
byte inc[NREC];               /* the record's incarnation, in one word with its mark */
bool taken[NREC];
byte taker[NREC];             /* the context's thread that took it: T (0) here */
byte further[NREC];           /* the next record of the thread's chain + 1, or 0 */
byte first[NREC];             /* in a further record: the thread's first + 1, or 0 */
byte mutex = NONE;            /* the table's mutex: the holder's _pid */
bool tHolds;                  /* T's flag: it holds the mutex or is about to */
/* Ghost: a close marked a record of T's, or a lookup on T was refused at its
 * second load, both a call of T's racing the close of its own handle. */
bool raced;
bool reused;                  /* ghost: U's record was given back and taken again */
byte tPid = NONE;

/* Handler k on T: asked for between two steps of context k - 1, runs to its end. */
bool handled[NCTX];
bool running[NCTX];

bool doneT, doneU, doneC;

inline lock() { atomic { mutex == NONE -> mutex = _pid } }
inline unlock() { assert(mutex == _pid); mutex = NONE }

/* A signal may come here, on T and its handlers (U and C have me == NCTX). */
inline step() {
    if
#ifdef HANDLER_OPEN
    /* The first handler's Open would wait for ever for T's own mutex. */
    :: me + 1 < NCTX && !handled[me + 1] && (me > 0 || mutex != tPid) ->
        handled[me + 1] = true; running[me + 1] = true; !running[me + 1]
    :: me == 0 && handled[1] && !handled[2] ->
        handled[2] = true; running[2] = true; !running[2]
#else
    :: me + 1 < NCTX && !handled[me + 1] ->
        handled[me + 1] = true; running[me + 1] = true; !running[me + 1]
#endif
    :: true -> skip
    fi
}

inline names(r, o, result) {
    result = place[r * KLEVELS] == o + 1 || (KLEVELS > 1 && place[r * KLEVELS + 1] == o + 1);
#ifdef DEEP_MARKS
    result = result || (first[r] == 0 && depth[r] > KLEVELS)
#endif
}

inline delete(o) {
    assert(!deleted[o]);
    deleted[o] = true
}

/* Deletes every deferred object that no record names (DeleteDeferredUnused). */
inline delete_unused() {
    /* A handler whose thread's calls raced no close takes no lock. */
    assert(me == 0 || me == NCTX || raced);
    /* On T, the flag around the mutex (TableLock). */
    if
    :: me < NCTX -> assert(!tHolds); tHolds = true
    :: else -> skip
    fi;
    step();
    lock();
    step();
    o = 0;
    do
    :: o < NOBJ ->
        if
        :: deferred[o] ->
            named = false;
            q = 0;
            do
            :: q < NREC -> names(q, o, any); named = named || any; q++
            :: else -> q = 0; any = false; break
            od;
            if
            :: !named -> deferred[o] = false; delete(o)
            :: else -> skip
            fi
        :: else -> skip
        fi;
        o++
    :: else -> o = 0; named = false; break
    od;
    unlock();
    step();
    if
    :: me < NCTX -> tHolds = false
    :: else -> skip
    fi
}

/* A free record of the pool, taken (TakeAnyRecord). */
inline take_any(got) {
    atomic {
        if
        :: !taken[2] -> got = 2
        :: else -> assert(!taken[3]); got = 3
        fi;
        taken[got] = true;
        taker[got] = 0
    }
}

/* The record of r's chain that holds the place of `lvl` (HolderOf): with
 * `take`, one missing is taken and linked (FurtherOf), unless a handler
 * linked one meanwhile, and then this one goes back. */
inline holder_of(r, lvl, take, h) {
    h = r;
    past = lvl / KLEVELS;
    do
    :: past > 0 ->
        if
        :: further[h] != 0 -> h = further[h] - 1
        :: else ->
            assert(take);
            take_any(s);
            first[s] = r + 1;
            step();
            if
            :: further[h] == 0 -> further[h] = s + 1; h = s
            :: else -> first[s] = 0; taken[s] = false; h = further[h] - 1
            fi;
            s = 0
        fi;
        step();
        past--
    :: else -> break
    od
}

/* Leave: the end of the call at `lvl` of the thread whose first record is r. */
inline leave(r, lvl) {
#ifdef LOOK_BEFORE_CLEAR
    look = lvl == 0 && marked[r];
    step();
#endif
#if defined(SINGLE_PLACE)
    place[r * KLEVELS] = 0; step(); depth[r] = lvl;
#elif defined(DEEP_MARKS)
    if
    :: lvl < KLEVELS -> place[r * KLEVELS + lvl] = 0; step(); depth[r] = lvl
    :: else -> depth[r] = lvl
    fi;
#else
    holder_of(r, lvl, false, h);
    place[h * KLEVELS + lvl % KLEVELS] = 0; h = 0; step(); depth[r] = lvl;
#endif
    step();
#ifndef LOOK_BEFORE_CLEAR
    look = lvl == 0 && marked[r];
#endif
#ifndef NO_HOLD_CHECK
    look = look && !(r == 0 && tHolds);
#endif
#ifdef REUSE
    /* The newcomer's calls raced no close. */
    assert(!(look && r == 1 && reused));
#endif
    if
    :: look -> look = false; marked[r] = false; step(); delete_unused()
    :: else -> skip
    fi;
    lvl = 0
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
#if defined(SINGLE_PLACE)
        depth[r] = lvl + 1; step(); place[r * KLEVELS] = obj + 1;
#elif defined(DEEP_MARKS)
        if
        :: lvl < KLEVELS -> depth[r] = lvl + 1; step(); place[r * KLEVELS + lvl] = obj + 1
        :: else -> marked[r] = true; step(); depth[r] = lvl + 1
        fi;
#else
        holder_of(r, lvl, true, h);
#ifdef PLACE_BEFORE_DEPTH
        place[h * KLEVELS + lvl % KLEVELS] = obj + 1; step(); depth[r] = lvl + 1;
#else
        depth[r] = lvl + 1; step(); place[h * KLEVELS + lvl % KLEVELS] = obj + 1;
#endif
        h = 0;
#endif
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
            raced = raced || r == 0;
            leave(r, lvl)
        fi
    :: else -> skip
    fi
}

proctype T() {
    byte me = 0;
    byte lvl, o, q, h, s, past;
    bool look, named, any;
    tPid = _pid;
    call(0, 0);
    /* Open or Close: the flag, then the mutex, and the reverse. */
    tHolds = true;
    step();
    lock();
    step();
    unlock();
    step();
    tHolds = false;
    doneT = true
}

/* Handler `me` runs on T's record while context me - 1 waits between two steps. */
#ifdef FORK
/* The child's fork handler (ReleaseAfterFork): T is the one thread left. */
inline fork_child() {
    atomic {
        q = 0;
        do
        :: q < NREC ->
#ifdef FORK_BY_CHAIN
            any = q == 0 || further[0] == q + 1 || (further[0] != 0 && further[further[0] - 1] == q + 1);
#else
            any = taker[q] == 0;
#endif
            if
            :: taken[q] && !any ->
                place[q * KLEVELS] = 0; further[q] = 0; first[q] = 0; marked[q] = false;
                taken[q] = false
            :: else -> skip
            fi;
            q++
        :: else -> q = 0; any = false; break
        od
    }
}
#endif

proctype Handler(byte me) {
    byte lvl, o, q, h, s, past;
    bool look, named, any, was;
end_idle:
    running[me];
#ifdef HANDLER_OPEN
    if
    :: me == 1 ->
        /* Its own Open: the flag as found, set; the mutex; the flag back. */
        was = tHolds;
        tHolds = true;
        step();
        lock();
        step();
        unlock();
        step();
#ifdef CLEARED_FLAG
        tHolds = false
#else
        tHolds = was
#endif
    :: else -> call(0, 1)
    fi;
#elif defined(FORK)
    if
    :: me == 2 -> fork_child()
    :: else -> call(0, 1)
    fi;
#else
    call(0, 1);
#endif
    running[me] = false
}

proctype U() {
    byte me = NCTX;
    byte lvl, o, q, h, s, past;
    bool look, named, any;
    call(1, CLOSED);
#ifdef REUSE
    /* Its thread ends (GiveBack): a look if marked; then the record goes
     * back as its next incarnation, unmarked. A new thread takes it. */
    look = marked[1];
    if
    :: look -> look = false; marked[1] = false; step(); delete_unused()
    :: else -> skip
    fi;
    atomic { marked[1] = false; inc[1]++ };
    taken[1] = false;
    reused = true;
    call(1, 1 - CLOSED);
#endif
    doneU = true
}

/* CloseHandle of `c`'s handle. */
inline close(c) {
    lock();
    open[c] = false;
    unlock();
    /* OnClose runs here. No other thread's record taken: delete at once. */
    alone = !taken[0] && !taken[1];
    if
    :: alone -> delete(c)
    :: else ->
        /* Barrier; then mark every record that names the object (for a
         * further one, its thread's first). */
        lock();
        all = false;
        q = 0;
        do
        :: q < NREC ->
#ifndef STALE_MARK
            /* The record's incarnation, then its places; the owner's word;
             * the record's incarnation again; the mark by compare-and-swap.
             * Again from the top when either changed (MarkIfNaming). */
            seen = inc[q];
#endif
            names(q, c, any);
            raced = raced || (any && (q == 0 || first[q] == 1));
#if defined(FURTHER_MARKED)
            own = q;
#else
            own = (first[q] != 0 -> first[q] - 1 : q);
#endif
#ifdef STALE_MARK
            if
            :: any -> marked[own] = true; all = true
            :: else -> skip
            fi;
            q++;
#else
            if
            :: any ->
                atomic { ownInc = inc[own]; ownMarked = marked[own] };
                if
                :: inc[q] != seen -> skip  /* again */
                :: else ->
                    atomic {
                        if
                        :: inc[own] == ownInc && marked[own] == ownMarked ->
                            marked[own] = true; all = true; q++
                        :: else -> skip  /* again */
                        fi
                    }
                fi
            :: else -> q++
            fi;
            seen = 0; ownInc = 0; ownMarked = false;
#endif
            own = 0
        :: else -> q = 0; any = false; break
        od;
        if
        :: all -> deferred[c] = true
        :: else -> skip
        fi;
        unlock();
        if
        :: !all -> delete(c)
        :: else ->
#ifndef NO_SECOND_LOOK
            /* Barrier; then look again. */
            delete_unused()
#else
            skip
#endif
        fi
    fi;
    alone = false;
    all = false
}

proctype C() {
    byte me = NCTX;
    byte o, q, seen, own, ownInc;
    bool named, any, alone, all, ownMarked;
    close(CLOSED);
    doneC = true
}

init {
    open[0] = true;
    open[1] = true;
    atomic {
        run T();
        run Handler(1);
#ifdef OTHER
        run U();
#else
        run Handler(2);
        doneU = true;
#endif
#ifdef FORK
        doneC = true
#else
        run C()
#endif
    }
    (doneT && doneU && doneC);
#ifdef FORK
    /* Every record T's chain links is still taken. */
    byte at = 0;
    do
    :: further[at] != 0 -> at = further[at] - 1; assert(taken[at])
    :: else -> break
    od;
#else
    /* The handlers ran or T went by every point they could come at. */
    assert(!deleted[1 - CLOSED] && !deferred[1 - CLOSED]);
    assert(deleted[CLOSED] != deferred[CLOSED]);
    assert(!deferred[CLOSED] || marked[0]);
    assert(!reused || !marked[1])
#endif
}
