"""The two systems a differential run drives through the same steps: the
platform (the Windows build's probe, under Wine when cross-built) and the
Linux layer (the Linux build's probe, in a namespace of its own). Each keeps
the processes of one sequence and runs a step's calls on their worker threads
(probe_workers.h), one call at a time."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time

from call_sequences import LIMITS
from running_copy import RunningCopy

# Generous bounds for a shared, noisy machine; no verdict is one of speed.
ANSWER_MILLISECONDS = 10_000
# How long a wait that should sleep is given to answer before it counts as asleep.
ASLEEP_MILLISECONDS = 150
# How long the sleepers left asleep are watched for a release nobody expects.
GRACE_MILLISECONDS = 30
POLL_MILLISECONDS = 20
# An index no probe gives out: the probes take it as NULL.
NO_HANDLE = 9999
# How often a Windows probe is started before its start counts as failed.
STARTS = 3


class Peer:
    """One probe process, answering one line per command."""

    def __init__(self, copy):
        self.copy = copy
        self._answers = 0

    def ask(self, command, milliseconds=ANSWER_MILLISECONDS):
        try:
            self.copy.send(command + "\n")
        except BrokenPipeError:
            self._died()
        return self.answer(milliseconds)

    def answer(self, milliseconds=ANSWER_MILLISECONDS):
        line = self.copy.line(self._answers, milliseconds / 1000 + 30)
        if line is None:
            self._died()
        self._answers += 1
        return line

    def _died(self):
        outcome = self.copy.finish(0)
        error = outcome.err.decode(errors="replace").strip()
        raise ProbeDied(f"no answer: the probe ended with status {outcome.status}"
                        + (f" saying {error!r}" if error else ""))

    def quit(self):
        if self.copy.process.poll() is None:
            self.copy.close_input()
        return self.copy.finish(ANSWER_MILLISECONDS / 1000).status


class ProbeDied(Exception):
    """A probe of the sequence that gave no answer: what it ended with."""


class SystemFailure(Exception):
    """The driver's own helper failed: the run cannot go on."""


def normal(answer):
    """An answer as both systems give it: an error's code without the Linux
    probe's description."""
    words = answer.split()
    return " ".join(words[:2]) if words and words[0] == "error" else answer


class System:
    name = ""

    def __init__(self, probe, prefix):
        self.probe = probe
        self.prefix = prefix  # makes the sequence's names its own
        self.peers = {}  # process number -> Peer
        self.indexes = {}  # process number -> {label: index}
        # The probe's thread that plays a sequence's worker, where two have
        # swapped parts (differential_allowances.sleeper_choice).
        self._threads = {}  # (process number, worker) -> the probe's worker

    def actual(self, name):
        return self.prefix + name

    # A sequence's processes.

    def start(self, number):
        self.peers[number] = Peer(self.start_copy())
        self.indexes[number] = {}
        self._forget_threads(number)
        self.started(number)

    def thread(self, number, worker):
        return self._threads.get((number, worker), worker)

    def swap(self, number, first, second):
        """Worker `first` of process `number` is played by the thread that
        played `second` from now on, and the other way round."""
        self._threads[(number, first)], self._threads[(number, second)] = \
            self.thread(number, second), self.thread(number, first)

    def _forget_threads(self, number):
        self._threads = {key: thread for key, thread in self._threads.items() if key[0] != number}

    def end(self, number, how):
        """Ends process `number` by `how` (quit, exit, kill or exec; exec leaves
        a process in its place): the answer to compare."""
        peer = self.peers.pop(number)
        self.indexes.pop(number)
        self._forget_threads(number)
        if how == "exec":
            self.exec(number, peer)
            return "exec"
        if how == "kill":
            self.kill(peer)
            return "killed"
        if how == "exit":
            answer = peer.ask("exit")
            peer.copy.finish(ANSWER_MILLISECONDS / 1000)
            self.ended(peer)
            return answer
        status = peer.quit()
        self.ended(peer)
        return f"status {status}"

    def end_all(self):
        """Ends what is left of a sequence, answering or not."""
        for peer in self.peers.values():
            if peer.copy.process.poll() is None:
                peer.copy.close_input()
            peer.copy.finish(ANSWER_MILLISECONDS / 1000)
        self.peers.clear()

    # A step's calls.

    def command(self, number, verb, label, arguments, actual_name=None):
        index = self.indexes[number].get(label, NO_HANDLE)
        if verb in ("event", "mutex", "semaphore"):
            return " ".join([verb, actual_name, *map(str, arguments[1:])])
        if verb == "wait":
            return f"wait {index} {LIMITS[arguments[0]]}"
        return " ".join([verb, str(index), *map(str, arguments)])

    def call(self, number, worker, label, command, milliseconds):
        thread = self.thread(number, worker)
        answer = self.peers[number].ask(f"on {thread} {milliseconds} {command}", milliseconds)
        words = answer.split()
        if command.split()[0] in ("event", "mutex", "semaphore") and words[0] == "ok":
            self.indexes[number][label] = int(words[1])
        return normal(answer)

    def end_worker(self, number, worker):
        return self.peers[number].ask(f"end {self.thread(number, worker)}")

    def result(self, number, worker, milliseconds):
        thread = self.thread(number, worker)
        return normal(self.peers[number].ask(f"result {thread} {milliseconds}", milliseconds))

    def watch(self, sleepers, expected):
        """What the sleepers (process, worker, name) that `expected` ({name:
        count}) says are released answer, once that many have, and any other
        among them that answers within a short grace: {(process, worker): answer}."""
        woken = {}
        deadline = time.monotonic() + ANSWER_MILLISECONDS / 1000
        for name, count in expected.items():
            waiting = [s for s in sleepers if s[2] == name]
            while sum((p, w) in woken for p, w, _ in waiting) < count \
                    and time.monotonic() < deadline:
                self._poll(waiting, woken, POLL_MILLISECONDS)
        self._poll(sleepers, woken, GRACE_MILLISECONDS)
        return woken

    def _poll(self, sleepers, woken, first_milliseconds):
        milliseconds = first_milliseconds
        for number, worker, _ in sleepers:
            if (number, worker) in woken:
                continue
            answer = self.result(number, worker, milliseconds)
            milliseconds = 0
            if answer != "blocked":
                woken[(number, worker)] = answer


class PidSpace:
    """A pid namespace of the run's own, in which a newcomer gets the id a gone
    thread or process had: ids come round at once, not after 4 million
    creations. Needs root (unshare, nsenter)."""

    def __init__(self):
        # The namespace lives as long as its first process, which goes with
        # unshare (--kill-child), which goes with the driver, however it ends.
        self._holder = subprocess.Popen(
            ["unshare", "--pid", "--mount-proc", "--kill-child", "sleep", "infinity"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.init = child_of(self._holder.pid)

    @staticmethod
    def available():
        """Whether this machine lets the run make one (root, and a container,
        if any, that allows new pid namespaces)."""
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
            return False
        tried = subprocess.run(["unshare", "--pid", "--mount-proc", "--fork", "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, check=False)
        return tried.returncode == 0

    def enter(self):
        """What runs a program inside the namespace (and its /proc)."""
        return ["nsenter", "-t", str(self.init), "-p", "-m", "--"]

    def next_is(self, number):
        """The next thread or process made in the namespace gets `number`
        when it is free: the last id given out is set just below it."""
        subprocess.run(self.enter() + ["sh", "-c", f"echo {number - 1} > "
                                       "/proc/sys/kernel/ns_last_pid"], check=True)

    def close(self):
        self._holder.kill()
        self._holder.wait()


def _die_with_parent():
    prctl_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(prctl_set_pdeathsig, signal.SIGKILL)


def child_of(pid):
    """The one child of process `pid`, once it has one."""
    deadline = time.monotonic() + ANSWER_MILLISECONDS / 1000
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                found = children.read().split()
        except OSError:
            found = []
        if found:
            return int(found[0])
        time.sleep(0.001)
    raise SystemFailure(f"process {pid} started nothing")


def namespace_ids(pid):
    """The ids of process `pid`'s threads in its own pid namespace."""
    ids = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return ids
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("NSpid:"):
                        ids.add(int(line.split()[-1]))
        except OSError:
            pass
    return ids


class LinuxLayer(System):
    name = "linux"

    def __init__(self, probe, prefix, namespace, pid_space=None):
        super().__init__(probe, prefix)
        self.env = dict(os.environ, SYNC_DEMOS_NAMESPACE=namespace)
        self._execs = 0
        self._helper = None
        self.pid_space = pid_space
        # With a pid space: the last id each process and each worker thread
        # of the sequence had, ("process" for the process itself), for the
        # next to take; and the ids the running ones have.
        self._last_ids = {}  # (process number, worker or "process") -> id
        self._ids = {}  # process number -> {worker or "process": id}

    def start_copy(self):
        enter = self.pid_space.enter() if self.pid_space else []
        return RunningCopy(enter + [self.probe], self.env, terminal=False)

    def host_pid(self, peer):
        """The probe's own process id (nsenter runs it as a child)."""
        pid = peer.copy.process.pid
        return child_of(pid) if self.pid_space else pid

    def start(self, number):
        self._take_last_id((number, "process"))
        super().start(number)

    def started(self, number):
        self._ids[number] = {}
        self._record_new_id(number, "process")

    def call(self, number, worker, label, command, milliseconds):
        thread = self.thread(number, worker)
        if self.pid_space is None or thread in self._ids[number]:
            return super().call(number, worker, label, command, milliseconds)
        self._take_last_id((number, thread))
        answer = super().call(number, worker, label, command, milliseconds)
        self._record_new_id(number, thread)
        return answer

    def end_worker(self, number, worker):
        thread = self.thread(number, worker)
        answer = super().end_worker(number, worker)
        if self.pid_space is not None:
            self._ids[number].pop(thread, None)
        return answer

    def _take_last_id(self, role):
        if self.pid_space is not None and role in self._last_ids:
            self.pid_space.next_is(self._last_ids[role])

    def _record_new_id(self, number, role):
        if self.pid_space is None:
            return
        ids = namespace_ids(self.host_pid(self.peers[number]))
        new = ids - set(self._ids[number].values())
        if len(new) == 1:
            self._ids[number][role] = self._last_ids[(number, role)] = new.pop()

    def kill(self, peer):
        if self.pid_space is not None:
            os.kill(self.host_pid(peer), signal.SIGKILL)
        else:
            peer.copy.kill()
        peer.copy.finish()

    def ended(self, peer):
        pass  # gone with its process, which has been waited for

    def exec(self, number, peer):
        # The same process goes on as a new image of the probe, on the same
        # pipes; it is there once its command line is the new one.
        self._execs += 1
        mark = f"exec{self._execs}"
        pid = self.host_pid(peer)
        peer.copy.send(f"exec {self.probe} {mark}\n")
        cmdline = f"/proc/{pid}/cmdline"
        deadline = time.monotonic() + ANSWER_MILLISECONDS / 1000
        while time.monotonic() < deadline:
            try:
                with open(cmdline, "rb") as text:
                    if text.read().split(b"\0")[1:2] == [mark.encode()]:
                        break
            except OSError:
                break
            time.sleep(0.001)
        self.peers[number] = peer
        self.indexes[number] = {}
        if self.pid_space is not None:
            # Its worker threads are gone; the process keeps its id.
            self._ids[number] = {"process": self._ids[number]["process"]}

    def give_back(self, name, units, sleepers):
        """Nothing to do on the layer but let the units come back now, where
        no sleeper of its own would take them back within a few milliseconds:
        a helper waits for every unit it can get, which takes back a gone
        holder's, and releases them again, as a lock-style user would."""
        if sleepers:
            return []
        if self._helper is None:
            self._helper = Peer(self.start_copy())
        helper = self._helper
        opened = helper.ask(f"semaphore {self.actual(name)} 0 1").split()
        answers = [" ".join(opened[:3])]
        if opened[0] != "ok":
            return answers
        index, taken = opened[1], 0
        while taken <= 1024 and helper.ask(f"wait {index} 50") == "object_0":
            taken += 1
        if taken:
            answers.append(normal(helper.ask(f"post {index} {taken}")))
        answers.append(normal(helper.ask(f"close {index}")))
        return answers

    def stop(self):
        if self._helper is not None:
            self._helper.quit()


def windows_copy(command, env):
    """A Windows probe that has answered its first line, and that line (its
    pid). Now and then (twice in some 6 000 starts, under load) a copy that
    Wine starts ends before it answers; nothing has been asked of the system
    yet, so it is started again, and said so."""
    for attempt in range(1, STARTS + 1):
        peer = Peer(RunningCopy(command, env, terminal=False))
        try:
            return peer, peer.ask("pid")
        except ProbeDied as died:
            print(f"a Windows probe's start failed ({died}); try {attempt} of {STARTS}",
                  file=sys.stderr, flush=True)
    raise SystemFailure(f"no Windows probe started in {STARTS} tries")


class Platform(System):
    name = "windows"

    def __init__(self, command, prefix, env, helper):
        """`command` starts a probe; `helper` is a probe outside the sequence
        that ends the sequence's processes as the system does
        (TerminateProcess), sees when the system has ended them, and gives
        back what the Linux layer does. It lives as long as the whole run, and
        keeps the system's server up between sequences."""
        super().__init__(command[-1], prefix)
        self.start_command = command
        self.env = env
        self.pids = {}  # Peer -> the system's process id
        self._helper = helper

    def start(self, number):
        peer, pid = windows_copy(self.start_command, self.env)
        self.peers[number] = peer
        self.indexes[number] = {}
        self._forget_threads(number)
        self.pids[peer] = pid
        self._expect(self._helper.ask(f"watch {pid}"), "ok")

    def kill(self, peer):
        self._expect(self._helper.ask(f"terminate {self.pids[peer]}"), "ok")
        peer.copy.finish()
        self.pids.pop(peer)

    def ended(self, peer):
        # The system has released what the process held once it counts as
        # ended, not when its host process is gone.
        self._expect(self._helper.ask(f"gone {self.pids.pop(peer)} {ANSWER_MILLISECONDS}"),
                     "gone")

    def exec(self, number, peer):
        # The system has no exec: the process ends as an exec ends it, and
        # a new one takes its place.
        peer.ask("exit")
        peer.copy.finish(ANSWER_MILLISECONDS / 1000)
        self.ended(peer)
        self.start(number)

    def give_back(self, name, units, sleepers):
        """The Linux layer's rule, reproduced: another process releases them."""
        helper = self._helper
        opened = helper.ask(f"semaphore {self.actual(name)} 0 1").split()
        answers = [" ".join(opened[:3])]
        if opened[0] == "ok":
            answers.append(normal(helper.ask(f"post {opened[1]} {units}")))
            answers.append(normal(helper.ask(f"close {opened[1]}")))
        return answers

    def stop(self):
        pass  # the helper serves the next sequence

    @staticmethod
    def _expect(answer, expected):
        if answer != expected:
            raise SystemFailure(f"the helper answered {answer!r}, not {expected!r}")

