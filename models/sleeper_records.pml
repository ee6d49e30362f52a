/*
 * The sleeper records of a named object (common/linux/internal/
 * sleeper_records.h and .cpp) as a SPIN model.
 *
 * Two records; process 0 (holder number 0) has wait 0, process 1 (holder
 * number 1) has waits 1 and 2, so a wait may find every record taken, and
 * taken by a process that has gone. A wait claims a free record (0 ->
 * claim|WRITING), writes its thread, marks it recorded (-> claim|RECORDED),
 * sleeps, and frees it (-> 0) with a swap that names its claim; finding every
 * record taken it takes back those of gone holders (whose number lock it can
 * take) and tries once more. Around them: process 1 may die at any step
 * (Killer), letting go of its number (process 0's own end gives back its
 * number but leaves its records to its waits, so it is no step here); a
 * process that takes up number 1 gives back what the gone one left (Opener);
 * the view reads a record (either), checks its number's lock, reads it again
 * and checks that its thread lives as a thread of a holder (Viewer); a dead
 * thread's id may come round to a live thread, before or after a look
 * (Reuse).
 *
 * Checked by assertions (a monitor, in every state):
 *   a recorded record names the thread of the claim that marked it;
 *   a wait that recorded itself keeps its record while it sleeps;
 *   once the number of a gone process has been taken up, none of its
 *     records is left;
 *   a wait that finds every record taken by a gone process gets one (unless
 *     a newcomer taking up that number frees them meanwhile);
 *   the view believes a record only of a wait that was in progress when it
 *     read the record for the second time.
 *
 * Faults put back (spin -D...):
 *   OWN_GIVE_BACK          a process's end gives back its own records too: a wait
 *                          still writing its record then writes its thread into
 *                          one that another wait has claimed since.
 *   NO_HOLDER_CHECK        the view does not look at the number's lock: a dead
 *                          wait's record is believed once its thread id comes round.
 *   FULL_WITHOUT_RECOVERY  a wait that finds every record taken goes without one,
 *                          though gone processes hold them.
 *
 * Run (from the project root): models/run_model.sh models/sleeper_records.pml safety pass
 */

#define RECORDS 2
#define WAITS 3
#define NONE 255
#define FREE 0
#define RECORDED 1
#define WRITING 2
/* A claim: the wait (+1) above the two state bits; its holder number is its process's. */
#define CLAIM(w, s) ((((w) + 1) << 2) | (s))
#define WAIT_OF(c) (((c) >> 2) - 1)
#define STATE_OF(c) ((c) & 3)
#define PROCESS_OF(w) ((w) == 0 -> 0 : 1)

byte rec[RECORDS];        /* claim words */
byte recThread[RECORDS];  /* the thread each names: a wait's own thread */
bool alive[2] = true;
bool held[2] = true;      /* the holder numbers' locks */

/* Ghosts, for the properties only. */
bool inWait[WAITS];
byte slotOf[WAITS] = NONE;  /* the record a wait holds, recorded and not taken back */
#define GONE_HELD(i) (rec[i] != FREE && !alive[PROCESS_OF(WAIT_OF(rec[i]))])
bool takingUp;              /* a newcomer has number 1's lock and is giving back */
bool takenUp;               /* and has given back what the gone one left */
byte givingBack;            /* those who hold a gone number's lock to give back what it left */
bool reused;                /* the dead waits' thread ids given to live threads */
bool looking;               /* the view is between its first read of a record and its check */

/* ForgetSleepersOf(h): frees every record of holder number h. */
inline forget(h) {
    for (i : 0 .. RECORDS - 1) {
        atomic {
            if
            :: rec[i] != FREE && PROCESS_OF(WAIT_OF(rec[i])) == h ->
               if :: slotOf[WAIT_OF(rec[i])] == i -> slotOf[WAIT_OF(rec[i])] = NONE :: else -> skip fi;
               rec[i] = FREE
            :: else -> skip
            fi
        }
    }
    i = 0
}

/* RecordInFree: claims the first free record (0 -> claim|WRITING), writes the
 * thread, marks it recorded. The scan is one step: each of its loads only
 * picks where to swap, and a record freed behind it is only looked at again
 * after a recovery. Process 1's waits take the three steps at once: what
 * comes between them matters only for wait 0's. */
inline record_in_free() {
    atomic {
        for (j : 0 .. RECORDS - 1) {
            if :: slot == NONE && rec[j] == FREE -> rec[j] = CLAIM(w, WRITING); slot = j :: else -> skip fi
        }
        j = 0;
        if
        :: slot != NONE && me == 1 -> recThread[slot] = w; rec[slot] = CLAIM(w, RECORDED); slotOf[w] = slot
        :: else -> skip
        fi
    }
    if
    :: slot != NONE && me == 0 ->
       recThread[slot] = w;
       atomic { rec[slot] = CLAIM(w, RECORDED); slotOf[w] = slot }
    :: else -> skip
    fi
}

/* RecoverGone: takes back the records of holders whose number lock is free. */
inline recover_gone() {
    for (j : 0 .. RECORDS - 1) {
        atomic {
            v = rec[j];
            if
            :: v != FREE && PROCESS_OF(WAIT_OF(v)) != me && !held[PROCESS_OF(WAIT_OF(v))] ->
               h = PROCESS_OF(WAIT_OF(v)); held[h] = true; givingBack++; got = true
            :: else -> skip
            fi;
            v = 0
        }
        if :: got -> forget(h); atomic { held[h] = false; givingBack--; h = 0; got = false }; recovered = true
        :: else -> skip fi
    }
    j = 0
}

proctype Wait(byte w) {
    byte i, j, v, h, slot = NONE;
    byte me = PROCESS_OF(w);
    bool got, recovered, allGone;
    {
        inWait[w] = true;
        record_in_free();
        /* Only process 0's wait can find a gone one's records (process 0 never dies). */
        if
        :: slot == NONE && me == 0 ->
           atomic { allGone = GONE_HELD(0) && GONE_HELD(1) && !takingUp && !takenUp };
#ifndef FULL_WITHOUT_RECOVERY
           recover_gone();
           if :: recovered -> record_in_free(); recovered = false :: else -> skip fi;
#endif
           /* Every record a gone process's when it looked: it has one now,
            * or a newcomer to the number is freeing them. */
           atomic { assert(slot != NONE || !allGone || takingUp || takenUp); allGone = false }
        :: else -> skip
        fi;
        /* asleep, then the wait ends */
        atomic {
            if
            :: slot != NONE && rec[slot] == CLAIM(w, RECORDED) -> rec[slot] = FREE; slotOf[w] = NONE
            :: else -> skip
            fi;
            inWait[w] = false
        }
    } unless {
        /* Its process is killed: its number's lock goes with it. */
        atomic { !alive[me] -> inWait[w] = false; slotOf[w] = NONE }
    }
}

/* Kills process 1 at any step of its waits, or never. */
active proctype Killer() {
    if :: atomic { alive[1] = false; held[1] = false } :: skip fi
}

#ifdef OWN_GIVE_BACK
/* Process 0's end while its wait is at any step: a give-back of its own
 * number that frees its records too. */
active proctype Closer() {
    byte i;
    forget(0)
}
#endif

/* A process that takes up number 1 once it has gone gives back what it left. */
active proctype Opener() {
    byte i;
    atomic { !held[1] && !alive[1] -> held[1] = true; takingUp = true; givingBack++ };
    forget(1);
    atomic { takingUp = false; takenUp = true; givingBack-- }
}

/* Ids come round: the dead wait's thread id, given to a live thread, but
 * not within one look at one record (it takes the whole space of ids). */
active proctype Reuse() {
    atomic { !alive[1] && !looking -> reused = true }
}

/* Whether the number of a record's claim is held. */
#ifdef NO_HOLDER_CHECK
#define HOLDER_HELD(v) true
#else
#define HOLDER_HELD(v) held[PROCESS_OF(WAIT_OF(v))]
#endif
/* Whether the thread a record names lives as a thread of a holder. */
#define THREAD_LIVES(t) (alive[PROCESS_OF(t)] || (PROCESS_OF(t) == 1 && reused))

/* The view: reads a record, checks its number's lock, reads it again, and
 * believes it when both copies agree, the number was held between them and
 * its thread lives. It looks at no instant at which someone holds a gone
 * number's lock to give back what it left (a newcomer taking the number up,
 * a recovery: a few instructions): there a dead wait's record whose thread
 * id had come round to a live thread of a holder would be believed. */
active proctype Viewer() {
    byte i, v, again, t;
    bool wasIn, numberHeld;
    if :: i = 0 :: i = 1 fi;
    atomic { givingBack == 0; v = rec[i]; looking = true }
    atomic { givingBack == 0; numberHeld = v != FREE && HOLDER_HELD(v) }
    atomic {
        givingBack == 0;
        again = rec[i]; t = recThread[i];
        if :: again != FREE -> wasIn = inWait[WAIT_OF(again)] :: else -> skip fi
    }
    atomic {
        givingBack == 0;
        if
        :: again == v && STATE_OF(v) == RECORDED && numberHeld && THREAD_LIVES(t) ->
           assert(wasIn)
        :: else -> skip
        fi;
        looking = false
    }
}

active proctype Monitor() {
    byte i;
    do
    :: atomic {
           for (i : 0 .. RECORDS - 1) {
               assert(STATE_OF(rec[i]) != RECORDED || recThread[i] == WAIT_OF(rec[i]));
               assert(!takenUp || rec[i] == FREE || PROCESS_OF(WAIT_OF(rec[i])) != 1)
           }
           for (i : 0 .. WAITS - 1) {
               assert(slotOf[i] == NONE || rec[slotOf[i]] == CLAIM(i, RECORDED))
           }
       }
    od
}

init {
    atomic { run Wait(0); run Wait(1); run Wait(2) }
}
