"""Call sequences over two or three processes that share named objects, for the
differential run (differential.py), and what the driver expects of them.

A step is one line of text, which a findings file keeps and a replay reads:

    P1 start|quit|exit|kill|exec          a process's life (quit: its input ends,
                                          and it closes what it has open first)
    P1.T0 event h3 A MANUAL INITIAL       worker thread T0 of P1 opens A as h3
    P1.T0 mutex h3 A OWNED
    P1.T0 semaphore h3 A INITIAL MAXIMUM
    P1.T0 wait h3 0|20|long|infinite      long: 120 s, more than a sequence takes
    P1.T0 set|reset|release|close h3
    P1.T0 post|postcount h3 COUNT         postcount also reports the count before
    P1.T0 end                             the worker's thread returns

The World follows the platform's rules from the platform's own answers, only
so far as the driver needs: to choose steps that make sense (a release by the
owner, waits that block), to know how long to wait for an answer, and how
many sleepers a step releases, so that it waits for those to wake before the
next step. Its guesses never decide a verdict; the systems' answers are
compared with each other. It also follows the Linux layer's rule for giving
back a semaphore's units (semaphores.h, "Beyond the platform"), which the
differential run reproduces on the platform."""

import random
from dataclasses import dataclass, field

INFINITE = 4294967295
LIMITS = {"0": 0, "20": 20, "long": 120_000, "infinite": INFINITE}
NAMES = ("A", "B", "C")
KINDS = ("event", "mutex", "semaphore")
WORKERS = 3
PROCESS_VERBS = ("start", "quit", "exit", "kill", "exec")
ENDS = ("quit", "exit", "kill", "exec")
NEVER_OPENED = "h0"


@dataclass(frozen=True)
class Step:
    process: int
    verb: str
    worker: int = -1  # -1: a step of the whole process
    label: str = ""
    arguments: tuple = ()

    def __str__(self):
        who = f"P{self.process}" + (f".T{self.worker}" if self.worker >= 0 else "")
        return " ".join([who, self.verb, *([self.label] if self.label else []),
                         *map(str, self.arguments)])

    @staticmethod
    def parse(line):
        words = line.split()
        who, verb = words[0], words[1]
        process, _, worker = who.partition(".")
        step = Step(int(process[1:]), verb, int(worker[1:]) if worker else -1)
        if verb in PROCESS_VERBS or verb == "end":
            return step
        return Step(step.process, verb, step.worker, words[2], tuple(words[3:]))

    @property
    def opens(self):
        return self.verb in KINDS


@dataclass
class Object:
    kind: str
    manual: bool = False
    signalled: bool = False
    owner: tuple = None  # (process, worker)
    recursion: int = 0
    count: int = 0
    maximum: int = 0
    # The Linux layer's rule: while every release so far gave back units the
    # releasing process itself had taken, a process's units come back at its end.
    lock_style: bool = True
    taken: dict = field(default_factory=dict)  # process -> units it holds
    # process -> units that waits in progress at its last close obtained
    # since: they stay taken until its end, and none of its releases are of them.
    kept: dict = field(default_factory=dict)


@dataclass
class Handle:
    name: str
    closed: bool = False


@dataclass
class Sleeper:
    process: int
    worker: int
    name: str


@dataclass
class Process:
    alive: bool = False
    handles: dict = field(default_factory=dict)  # label -> Handle, of opens that succeeded
    workers: set = field(default_factory=set)  # started, not ended


class World:
    def __init__(self, processes):
        self.processes = [Process() for _ in range(processes)]
        self.objects = {}  # name -> Object, while anything refers to it
        self.sleepers = []  # in the order they fell asleep

    # What the driver asks before a step.

    def name_of(self, process, label):
        handle = self.processes[process].handles.get(label)
        return handle.name if handle is not None and not handle.closed else None

    def object_of(self, process, label):
        name = self.name_of(process, label)
        return (name, self.objects.get(name)) if name is not None else (None, None)

    def asleep(self, process, worker):
        return any(s.process == process and s.worker == worker for s in self.sleepers)

    def sleepers_on(self, name, besides=-1):
        return [s for s in self.sleepers if s.name == name and s.process != besides]

    def blocks(self, step):
        """Whether a wait is expected to sleep."""
        name, obj = self.object_of(step.process, step.label)
        if obj is None:
            return False
        if obj.kind == "event":
            return not obj.signalled
        if obj.kind == "mutex":
            return obj.owner not in (None, (step.process, step.worker))
        return obj.count == 0

    def givebacks(self, step):
        """The semaphores whose units the Linux layer gives back at `step` (a
        process's end, or its close of its last handle to the name), while
        another process still has the name: (name, units) pairs."""
        process = self.processes[step.process]
        if step.verb in ENDS:
            names = set(self.objects)
        elif self._closes_last_handle(step):
            names = {self.name_of(step.process, step.label)}
        else:
            return []
        found = []
        for name in sorted(names):
            obj = self.objects.get(name)
            if obj is None or obj.kind != "semaphore" or not obj.lock_style:
                continue
            units = obj.taken.get(step.process, 0)
            if step.verb in ENDS:
                units += obj.kept.get(step.process, 0)
            if units and self._held_by_others(name, step.process):
                found.append((name, units))
        return found

    def abandoned_at_close(self, step):
        """The mutex the Linux layer abandons at `step`: its owner's close of
        its process's last handle to it, while another process has the name or
        a thread sleeps on it."""
        name, obj = self.object_of(step.process, step.label)
        if step.verb != "close" or obj is None or obj.kind != "mutex" \
                or obj.owner != (step.process, step.worker):
            return None
        process = self.processes[step.process]
        if any(label != step.label and not h.closed and h.name == name
               for label, h in process.handles.items()):
            return None
        # Gone with the close where nothing else refers to it.
        still_used = self._held_by_others(name, step.process) or self.sleepers_on(name)
        return name if still_used else None

    def gives_back_to_own_sleepers_only(self, step):
        """Whether `step` closes its process's last handle to a semaphore used
        lock-style, holding units, while only threads of the same process
        sleep on it or have the name: the Linux layer's give-back reaches
        them, and no other process could follow it on the platform."""
        name, obj = self.object_of(step.process, step.label)
        if not self._closes_last_handle(step) or obj.kind != "semaphore" or not obj.lock_style:
            return False
        return bool(obj.taken.get(step.process, 0)) and \
            any(s.process == step.process for s in self.sleepers_on(name)) and \
            not self._held_by_others(name, step.process)

    def owns_mutex(self, process, worker):
        return any(obj.kind == "mutex" and obj.owner == (process, worker)
                   for obj in self.objects.values())

    def owns_other_mutex(self, process, worker, name):
        return any(obj.kind == "mutex" and obj.owner == (process, worker)
                   for other, obj in self.objects.items() if other != name)

    def forget_worker(self, process, worker):
        """The worker's thread has ended on the platform."""
        self.processes[process].workers.discard(worker)
        self._abandon(lambda owner: owner == (process, worker))

    def expected_wakes(self, step):
        """How many sleepers the platform releases at `step`, by object name."""
        wakes = {}
        if step.verb in ENDS or step.verb == "end":
            for name, obj in self.objects.items():
                owner = obj.owner
                if (obj.kind == "mutex" and owner is not None and owner[0] == step.process
                        and (step.verb != "end" or owner[1] == step.worker)):
                    besides = step.process if step.verb in ENDS else -1
                    wakes[name] = min(1, len(self.sleepers_on(name, besides)))
            return wakes
        name, obj = self.object_of(step.process, step.label)
        if obj is None:
            return wakes
        sleeping = len(self.sleepers_on(name))
        if step.verb == "set" and obj.kind == "event":
            wakes[name] = sleeping if obj.manual else min(1, sleeping)
        elif (step.verb == "release" and obj.kind == "mutex"
              and obj.owner == (step.process, step.worker) and obj.recursion == 1):
            wakes[name] = min(1, sleeping)
        elif step.verb in ("post", "postcount") and obj.kind == "semaphore":
            units = int(step.arguments[0])
            if obj.count + units <= obj.maximum:
                wakes[name] = min(units, sleeping)
        return {name: count for name, count in wakes.items() if count}

    # What the platform answered, applied.

    def apply(self, step, answer, woken):
        """`answer` is the platform's to `step`, `woken` what the sleepers it
        released answered: {(process, worker): answer}."""
        process = self.processes[step.process]
        if step.verb == "start":
            self.processes[step.process] = Process(alive=True)
        elif step.verb in ENDS:
            self._end(step.process)
            if step.verb == "exec":
                self.processes[step.process] = Process(alive=True)
        elif step.verb == "end":
            process.workers.discard(step.worker)
            self._abandon(lambda owner: owner == (step.process, step.worker))
        else:
            process.workers.add(step.worker)
            self._apply_call(step, answer)
        for (waker, worker), result in woken.items():
            sleeper = next(s for s in self.sleepers if (s.process, s.worker) == (waker, worker))
            self.sleepers.remove(sleeper)
            if result in ("object_0", "abandoned"):
                self._take(waker, worker, sleeper.name)
        self._forget_unreferenced()

    def apply_giveback(self, name, units):
        obj = self.objects.get(name)
        if obj is not None:
            obj.count += units

    def _apply_call(self, step, answer):
        process = self.processes[step.process]
        name, obj = self.object_of(step.process, step.label)
        ok = answer.startswith("ok")
        if step.opens:
            if not ok:
                return
            process.handles[step.label] = Handle(step.arguments[0])
            if answer.endswith("created"):
                self.objects[step.arguments[0]] = self._fresh(step)
        elif step.verb == "wait":
            if answer in ("object_0", "abandoned"):
                self._take(step.process, step.worker, name)
            elif answer == "blocked" and name is not None:
                self.sleepers.append(Sleeper(step.process, step.worker, name))
        elif obj is None or not ok:
            return
        elif step.verb == "set":
            obj.signalled = True
        elif step.verb == "reset":
            obj.signalled = False
        elif step.verb == "release":
            obj.recursion -= 1
            if obj.recursion == 0:
                obj.owner = None
        elif step.verb in ("post", "postcount"):
            units = int(step.arguments[0])
            obj.count += units
            if obj.lock_style:
                if obj.taken.get(step.process, 0) >= units:
                    obj.taken[step.process] -= units
                else:
                    obj.lock_style = False
        elif step.verb == "close":
            handle = process.handles[step.label]
            handle.closed = True
            # Given back at the close of the last handle, a wait of the
            # process's own in progress or not.
            if all(h.closed or h.name != name for h in process.handles.values()):
                obj.taken.pop(step.process, None)

    def _fresh(self, step):
        arguments = [int(a) for a in step.arguments[1:]]
        if step.verb == "event":
            return Object("event", manual=bool(arguments[0]), signalled=bool(arguments[1]))
        if step.verb == "mutex":
            owned = bool(arguments[0])
            return Object("mutex", owner=(step.process, step.worker) if owned else None,
                          recursion=int(owned))
        return Object("semaphore", count=arguments[0], maximum=arguments[1])

    def _take(self, process, worker, name):
        obj = self.objects.get(name)
        if obj is None:
            return
        if obj.kind == "event" and not obj.manual:
            obj.signalled = False
        elif obj.kind == "mutex":
            if obj.owner != (process, worker):
                obj.owner, obj.recursion = (process, worker), 0
            obj.recursion += 1
        elif obj.kind == "semaphore":
            obj.count -= 1
            # Without a handle to the name, a wait in progress at the
            # process's last close obtained it.
            units = obj.taken if self._has_open_handle(process, name) else obj.kept
            units[process] = units.get(process, 0) + 1

    def _abandon(self, owned):
        for obj in self.objects.values():
            if obj.kind == "mutex" and obj.owner is not None and owned(obj.owner):
                obj.owner, obj.recursion = None, 0

    def _end(self, number):
        self.processes[number] = Process()
        self.sleepers = [s for s in self.sleepers if s.process != number]
        self._abandon(lambda owner: owner[0] == number)
        for obj in self.objects.values():
            obj.taken.pop(number, None)
            obj.kept.pop(number, None)

    def _has_open_handle(self, number, name):
        return any(not h.closed and h.name == name
                   for h in self.processes[number].handles.values())

    def _closes_last_handle(self, step):
        name = self.name_of(step.process, step.label)
        if step.verb != "close" or name is None or name not in self.objects:
            return False
        return not any(label != step.label and not h.closed and h.name == name
                       for label, h in self.processes[step.process].handles.items())

    def _held_by_others(self, name, number):
        return any(index != number and any(not h.closed and h.name == name
                                           for h in process.handles.values())
                   for index, process in enumerate(self.processes)) or bool(
            self.sleepers_on(name, besides=number))

    def _forget_unreferenced(self):
        for name in list(self.objects):
            if not any(not h.closed and h.name == name
                       for process in self.processes for h in process.handles.values()) \
                    and not self.sleepers_on(name):
                del self.objects[name]


class Generator:
    """The steps of one seed, each chosen from the world as it stands."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.processes = self.rng.choice((2, 3))
        self.length = self.rng.randint(25, 45)
        # Each name is mostly opened as one kind, now and then as another.
        self.kinds = {name: self.rng.choice(KINDS) for name in NAMES}
        self._labels = 0
        self._steps = 0

    def next(self, world):
        """The next step, or None once the sequence is long enough."""
        if self._steps >= self.length:
            return None
        self._steps += 1
        rng = self.rng
        alive = [i for i, p in enumerate(world.processes) if p.alive]
        dead = [i for i, p in enumerate(world.processes) if not p.alive]
        if dead and (len(alive) < 2 or rng.random() < 0.08):
            return Step(rng.choice(dead), "start")
        number = rng.choice(alive)
        if rng.random() < 0.07:
            return Step(number, rng.choice(ENDS))
        idle = [w for w in range(WORKERS) if not world.asleep(number, w)]
        if not idle:
            return Step(number, rng.choice(ENDS))
        worker = rng.choice(idle)
        call = self._call(world, number, worker)
        return call if call is not None else self._open(number, worker)

    def _label(self):
        self._labels += 1
        return f"h{self._labels}"

    def _open(self, number, worker):
        rng = self.rng
        name = rng.choice(NAMES)
        kind = self.kinds[name] if rng.random() < 0.9 else rng.choice(KINDS)
        if kind == "event":
            arguments = (name, rng.randint(0, 1), rng.randint(0, 1))
        elif kind == "mutex":
            arguments = (name, int(rng.random() < 0.3))
        else:
            maximum = rng.randint(1, 3)
            arguments = (name, rng.randint(0, maximum), maximum)
        return Step(number, kind, worker, self._label(), arguments)

    def _call(self, world, number, worker):
        rng = self.rng
        process = world.processes[number]
        open_labels = [label for label, h in process.handles.items() if not h.closed]
        roll = rng.random()
        if not open_labels or roll < 0.19:
            return None
        if roll < 0.21:
            # A handle never opened: NULL.
            verb = rng.choice(("wait", "set", "reset", "release", "post", "close"))
            return Step(number, verb, worker, NEVER_OPENED, self._call_arguments(verb))
        if roll < 0.27 and worker in process.workers:
            return Step(number, "end", worker)
        label = rng.choice(open_labels)
        name, obj = world.object_of(number, label)
        if roll < 0.34:
            return Step(number, "close", worker, label)
        kind = obj.kind if obj is not None else rng.choice(KINDS)
        if rng.random() < 0.5 or kind == "event" and rng.random() < 0.3:
            if len(world.sleepers) >= 5 and world.blocks(Step(number, "wait", worker, label)):
                return Step(number, "wait", worker, label, ("0",))
            return Step(number, "wait", worker, label, self._call_arguments("wait"))
        if kind == "event":
            return Step(number, rng.choice(("set", "set", "reset")), worker, label)
        if kind == "mutex":
            # Mostly by the owner, sometimes by another thread.
            if obj is not None and obj.owner is not None and obj.owner[0] == number and \
                    not world.asleep(*obj.owner) and rng.random() < 0.8:
                worker = obj.owner[1]
            return Step(number, "release", worker, label)
        return Step(number, rng.choice(("post", "postcount")), worker, label,
                    self._call_arguments("post"))

    def _call_arguments(self, verb):
        if verb == "wait":
            return (self.rng.choice(("0", "0", "20", "long", "infinite", "infinite")),)
        if verb in ("post", "postcount"):
            return (self.rng.choice((1, 1, 1, 2)),)
        return ()
