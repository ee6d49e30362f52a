/*
 * The life of a named object's file (common/linux/internal/shared_region.cpp) as a
 * SPIN model: one name; files created as openers need them; each file's
 * holding byte an open-file-description lock (one writer, or a set of
 * readers, with atomic conversion between the two); processes that open,
 * hold and close the object, any of which may die at any step, which drops
 * its locks at once, or stop for ever at any step, which keeps them. A holder
 * gives back what its holder number holds when it takes the number up (what
 * a gone holder of it left) and at its last close; that give-back needs the
 * kind's own cross-process lock (a semaphore's release lock), which it waits
 * for only briefly: kindLock, which a process may hold (and stop in).
 *
 * Three processes each open and close the object once (ROUNDS), beside a
 * killer that may end any of them at any step. The keeper's last close keeps
 * the file mapped, as a mutex's does while another of its threads owns it
 * (the processes are alike, so one stands for each), and records the mapping
 * by the file's identity before it drops read (C'). With REOPEN the object is
 * a mutex (no holder numbers, so nothing given back) and no process stops:
 * the keeper starts as the holder of the file it made (its open is checked
 * without REOPEN), closes keeping the mapping, then opens the name again and
 * takes the kept mapping up when it joins that same file. Each run takes
 * about 29 million states, 40 seconds and 1.3 GB. With REOPEN_RACE (which
 * implies REOPEN) the reopen is the keeper's second thread's, an open with a
 * descriptor of its own (lock number SECOND) that dies with the keeper, made
 * while the keeper's first thread closes: the close takes its region out of
 * the process's table and marks the name as closing, and clears the mark
 * with the record; the second thread's open waits while the name is marked
 * (one that came before the erase would share the region: no close, so not
 * modelled). Process 2 holds the file from the start until its own close;
 * process 0 takes no part. About a million states, a second.
 *
 * Checked by assertions: no live holder's object is ever reinitialised or
 * removed, nor a file a process keeps mapped rewritten; a process becomes a
 * holder only of the complete file that the name leads to; an open that joins
 * the file whose state a thread of its process still owns through a kept
 * mapping uses that mapping (so the owner's record and robust list name the
 * state it uses), and one that joins any other file does not; and when every
 * process has closed normally, the name is gone. The safety run's invalid end
 * states: no process blocks for ever behind a stopped one (the opener's 3 s
 * limit is a choice to give up; the give-back's bound a choice to go on
 * without the lock).
 *
 * Every file here is one the layer made, so "incomplete" stands for whatever
 * an initialiser had written when it died (empty, or the header without its
 * mark). What the user does to the files is not a step of the protocol: a
 * file of the user's own under the name is refused untouched before any
 * write, and a holder whose file the user removed ends at its close, so
 * neither changes an interleaving checked here.
 *
 * Faults: PLANTED_FAULT (below); UNBOUNDED_GIVEBACK, issue 17's fault 3: the
 * give-back at the open and at the last close waits for kindLock without a
 * bound, so a process stopped inside it holds up others' opens and closes for
 * ever; REWRITE_COMPLETE, the old initialiser that truncated and rewrote a
 * complete file found without holders, also one that a closer kept mapped
 * (an opener that took write between that closer's drop and its attempt);
 * KEPT_BY_NAME, a kept mapping found by the name alone, which an open takes
 * up though the name now leads to another file (the kept one was removed, or
 * replaced after its holders died); UNMARKED_CLOSE, with REOPEN_RACE, the old
 * close whose erase left no mark: the second thread joins the file between
 * the erase and the record, and maps it anew.
 *
 * Run (from the project root):
 *   spin -a models/region_lifecycle.pml && gcc -O2 -o pan pan.c && ./pan -m100000
 * It must report "errors: 0". With the fault planted, a downgrade that drops
 * the write lock and then takes the read lock, as flock(2) converts:
 *   spin -DPLANTED_FAULT -a models/region_lifecycle.pml && gcc -O2 -o pan pan.c && ./pan -m100000
 * it must report at least 1 error (an assertion violated, with a trail file).
 * The reopen: spin -DREOPEN (and -DKEPT_BY_NAME for its fault) the same way;
 * the second thread's: spin -DREOPEN_RACE (and -DUNMARKED_CLOSE).
 */

#ifdef REOPEN_RACE
#define REOPEN
#define NPROC 4
#else
#define NPROC 3
#endif
#define ROUNDS 1
#define NFILE 5 /* file numbers 1 .. NFILE-1 (one more than can ever be made); 0 is none */

#define BIT(p) (1 << (p))
#define KEEPER 1 /* the process whose first last close keeps its mapping */
#if defined(REOPEN) && !defined(REOPEN_RACE)
#define REOPENS(p) (p == KEEPER -> 1 : 0) /* the keeper opens the name again */
#else
#define REOPENS(p) 0
#endif
/* With REOPEN_RACE, the keeper's second thread, whose open of the name has a
 * descriptor (so locks) of its own: lock number SECOND, process KEEPER. */
#define SECOND 3
#ifdef REOPEN_RACE
#define PROC(p) (p == SECOND -> KEEPER : p)
#else
#define PROC(p) p
#endif
#ifdef UNMARKED_CLOSE
#define MARK false
#else
#define MARK true
#endif

byte name = 0;       /* the file the name leads to, 0 when there is none */
byte nextFile = 1;
byte writer[NFILE];  /* process number + 1 that holds write, 0 for none */
byte readers[NFILE]; /* one bit per process that holds read */
bool complete[NFILE];/* the header is written */
byte holders[NFILE]; /* one bit per live process that holds (trusts) the file */
byte kept[NFILE];    /* one bit per process that closed the file keeping it mapped */
byte ownsIn = 0;     /* the file whose state a thread of the keeper owns through its kept mapping */
byte fileOf[NPROC];  /* the file a process has open, 0 for none */
bool dead[NPROC];
bool over[NPROC];    /* the process has finished or died */
bool gaveUp = false; /* an opener gave up waiting */
bool stopped[NPROC];
byte kindLock;       /* process number + 1 that holds the kind's lock, 0 for none */
bool inTable = false;/* the keeper's region is in its process's table (regions_) */
bool closing = false;/* the keeper's table marks the name as closing (closing_) */

/* F_OFD_SETLK F_WRLCK: also turns the caller's own read lock into write. */
inline tryWrite(f, p, ok) {
    atomic {
        if
        :: writer[f] == 0 && (readers[f] & ~BIT(p)) == 0 ->
            writer[f] = p + 1; readers[f] = readers[f] & ~BIT(p); ok = true
        :: else -> ok = false
        fi
    }
}

/* F_OFD_SETLK F_RDLCK: also turns the caller's own write lock into read. */
inline tryRead(f, p, ok) {
    atomic {
        if
        :: writer[f] == 0 || writer[f] == p + 1 ->
            writer[f] = 0; readers[f] = readers[f] | BIT(p); ok = true
        :: else -> ok = false
        fi
    }
}

/* Closing the descriptor drops whatever lock it had. */
inline closeFile(f, p) {
    atomic {
        readers[f] = readers[f] & ~BIT(p);
        if
        :: writer[f] == p + 1 -> writer[f] = 0
        :: else -> skip
        fi;
        fileOf[p] = 0
    }
}

/* releaseHolder (RecoverUnits): the kind's lock with a bound, or give up
 * while another holds it (the open then passes over the number, the close
 * leaves the units marked for others to recover). With REOPEN the object is
 * a mutex, whose holders take no holder number and so give nothing back. */
inline giveBack(p) {
#ifndef REOPEN
    if
    :: atomic { kindLock == 0 -> kindLock = p + 1 }
       kindLock = 0
#ifndef UNBOUNDED_GIVEBACK
    :: atomic { kindLock != 0 && kindLock != p + 1 -> skip }
#endif
    fi
#else
    skip
#endif
}
inline becomeHolder(f, p) {
    atomic {
        assert(name == f && complete[f]);
        holders[f] = holders[f] | BIT(p)
    }
}

/* TakeUpKeptMapping, after a join and the holder number: the kept mapping of
 * the joined file, found by its identity, replaces the one just made. */
inline takeUp(f, p) {
    atomic {
#ifdef KEPT_BY_NAME
        if
        :: ownsIn != 0 && (kept[ownsIn] & BIT(KEEPER)) -> kept[ownsIn] = kept[ownsIn] & ~BIT(p);
            usesKept = true
        :: else -> usesKept = false
        fi;
#else
        if
        :: kept[f] & BIT(PROC(p)) -> kept[f] = kept[f] & ~BIT(PROC(p)); usesKept = true
        :: else -> usesKept = false
        fi;
#endif
        assert(usesKept == (PROC(p) == KEEPER && f == ownsIn))
    }
}

proctype Process(byte p) {
    byte f = 0;
    byte round = 0;
    bool ok = false;
    bool joined = false;
    bool usesKept = false;
    {
#ifdef REOPEN
        /* The keeper starts as the holder of the file it made (init). */
        if
        :: p == KEEPER -> f = 1; goto held
#ifdef REOPEN_RACE
        /* Another process holds it throughout, until its own close. */
        :: p == 2 -> f = 1; goto held
        /* The second thread's open: one that came while the keeper's
         * region was still in the table shared it, and no close happened;
         * after, it waits while the name is marked. */
        :: p == SECOND -> atomic { !inTable && !closing }
#endif
        :: else -> skip
        fi;
#endif
        do
        :: round < ROUNDS + REOPENS(p) ->
        retry:
            /* O1: open the name's file, creating it when missing. */
            atomic {
                if
                :: name == 0 && nextFile < NFILE -> name = nextFile; nextFile++
                :: name == 0 && nextFile == NFILE -> goto done
                :: else -> skip
                fi;
                f = name;
                fileOf[p] = f
            }
            /* O2 */
            tryWrite(f, p, ok);
            if
            :: ok -> goto initialise
            :: else -> skip
            fi;
            /* O3 */
            tryRead(f, p, ok);
            if
            :: !ok ->
                /* O4: pause and start again, or give up after the time limit. */
                closeFile(f, p);
                if
                :: goto retry
                :: gaveUp = true; goto done
                fi
            :: else -> skip
            fi;
            /* O5: the code reads the file's link count, which says the
             * same: a file stops being the name's only when it is removed,
             * and none is ever moved or linked again. */
            if
            :: name != f -> closeFile(f, p); goto retry
            :: else -> skip
            fi;
            if
            :: complete[f] -> becomeHolder(f, p); joined = true; goto held
            :: else ->
                /* Nobody holds an incomplete file: alone with it, replace it. */
                tryWrite(f, p, ok);
                if
                :: ok -> goto initialise
                :: else -> closeFile(f, p); goto retry
                fi
            fi;
        initialise:
            /* O5 */
            if
            :: name != f -> closeFile(f, p); goto retry
            :: else -> skip
            fi;
#ifndef REWRITE_COMPLETE
            /* A file once complete is never written afresh: remove the name
             * and start again with a new file. */
            if
            :: complete[f] ->
                atomic {
                    assert(name == f && holders[f] == 0);
                    name = 0
                }
                closeFile(f, p);
                goto retry
            :: else -> skip
            fi;
#endif
            /* Truncate: the old contents go, also from under a kept mapping. */
            atomic {
                assert(holders[f] == 0 && kept[f] == 0);
                complete[f] = false
            }
            /* The kind's state, then the header last. */
            complete[f] = true;
            becomeHolder(f, p);
            joined = false;
#ifdef PLANTED_FAULT
            /* flock-style conversion: unlocked for an instant in between. */
            atomic {
                writer[f] = 0
            }
            atomic {
                writer[f] == 0 -> readers[f] = readers[f] | BIT(p)
            }
#else
            tryRead(f, p, ok);
            assert(ok);
#endif
        held:
            /* TakeHolderNumber's give-back of what the number's last holder
             * left. */
            giveBack(p);
            /* Attach's TakeUpKeptMapping, after a join. */
            if
            :: joined -> takeUp(f, p)
            :: else -> skip
            fi;
            /* Last close: give back and drop read, then try write; the
             * keeper's first records the mapping it keeps before the drop
             * (LetGo's Keep, C'). */
#ifdef REOPEN_RACE
            /* Close's erase from the table, which marks the name. */
            if
            :: p == KEEPER && round == 0 -> atomic { inTable = false; closing = MARK }
            :: else -> skip
            fi;
#endif
            giveBack(p);
            if
            :: p == KEEPER && round == 0 ->
                atomic { kept[f] = kept[f] | BIT(p); ownsIn = f; closing = false }
            :: else -> skip
            fi;
            atomic {
                holders[f] = holders[f] & ~BIT(p);
                readers[f] = readers[f] & ~BIT(p)
            }
            tryWrite(f, p, ok);
            if
            :: ok ->
                atomic {
                    if
                    :: name == f -> assert(holders[f] == 0); name = 0
                    :: else -> skip
                    fi
                }
            :: else -> skip
            fi;
            closeFile(f, p);
        done:
            f = 0;
            round++
        :: else -> break
        od;
        over[p] = true
    } unless { dead[p] || stopped[p] }
}

/* The locks and the trust of open q go at once. */
inline dropOpen(q) {
    dead[q] = true;
    over[q] = true;
    readers[fileOf[q]] = readers[fileOf[q]] & ~BIT(q);
    if
    :: writer[fileOf[q]] == q + 1 -> writer[fileOf[q]] = 0
    :: else -> skip
    fi;
    holders[fileOf[q]] = holders[fileOf[q]] & ~BIT(q);
    fileOf[q] = 0
}

/* Death of process q, with its second thread's open where it has one. */
inline kill(q) {
    atomic {
        !over[q] ->
#ifdef REOPEN_RACE
        if
        :: q == KEEPER && !over[SECOND] -> dropOpen(SECOND)
        :: else -> skip
        fi;
#endif
        dropOpen(q);
        /* Its mappings go with it, kept or not (one line per file). */
        kept[1] = kept[1] & ~BIT(q);
        kept[2] = kept[2] & ~BIT(q);
        kept[3] = kept[3] & ~BIT(q);
        kept[4] = kept[4] & ~BIT(q)
    }
}

/* Stopping process q for ever: it keeps every lock it holds. */
inline stop(q) {
    atomic { !over[q] -> stopped[q] = true; over[q] = true }
}
/* Kills any process at any step; may stop process 0 at any step (the
 * processes are alike, so one stands for each). */
active proctype Killer() {
    do
    :: kill(0)
    :: kill(1)
    :: kill(2)
    :: break
    od;
#ifndef REOPEN
    if
    :: stop(0)
    :: skip
    fi
#endif
}

init {
    atomic {
#ifdef REOPEN
        name = 1;
        nextFile = 2;
        complete[1] = true;
        readers[1] = BIT(KEEPER);
        holders[1] = BIT(KEEPER);
        fileOf[KEEPER] = 1;
#endif
#ifdef REOPEN_RACE
        /* A thread of the keeper owns the mutex from the start; process 2
         * holds the file beside it, and process 0 takes no part. */
        readers[1] = BIT(KEEPER) | BIT(2);
        holders[1] = BIT(KEEPER) | BIT(2);
        fileOf[2] = 1;
        ownsIn = 1;
        inTable = true;
        over[0] = true;
        run Process(SECOND);
#else
        run Process(0);
#endif
        run Process(1);
        run Process(2)
    }
    /* When nobody died, stopped or gave up, the last holder removed the name. */
    over[0] && over[1] && over[2];
#ifdef REOPEN_RACE
    over[SECOND];
#endif
    assert(dead[0] || dead[1] || dead[2] || stopped[0] || stopped[1] || stopped[2] || gaveUp ||
           name == 0)
}
