"""One table of cases of the named objects, run against either build: the
Windows build's object_probe (under Wine when cross-built) and the Linux
build's tests/support/object_probe, which take the same commands. Each row
expects its system's own rule; where the two differ on purpose, the answer
says both and why, and `differences` lists them.

    object_cases.py linux PROBE     the rows against the Linux layer (in the
                                    namespace SYNC_DEMOS_NAMESPACE names)
    object_cases.py differences     every case where the two builds differ

The Windows build runs them through process_checks.py (check object-cases).
Rows that need what only the Windows probe can do say which of the Linux
layer's own tests checks the same there."""

import os
import sys
import time
from dataclasses import dataclass

from running_copy import RunningCopy

SYSTEMS = ("windows", "linux")
# A generous bound for one answer on a shared, noisy machine (a first start
# under Wine is slow); no check here is one of speed.
ANSWER_SECONDS = 60
LONG_MAX = 2**31 - 1
ERROR_INVALID_HANDLE = "error 6"
ERROR_TOO_MANY_POSTS = "error 298"
ERROR_INVALID_PARAMETER = "error 87"
ERROR_NOT_OWNER = "error 288"


@dataclass
class Differs:
    """What each system answers by its own rule, and why they differ."""
    windows: str
    linux: str
    why: str


@dataclass
class WineDeparts:
    """What Windows answers, which Wine, a stand-in for it, does not: under Wine
    the row expects what Wine answers, so that anything else still shows."""
    windows: str
    wine: str
    why: str


def expected_by(system, answer):
    if isinstance(answer, Differs):
        answer = answer.linux if system == "linux" else answer.windows
    if isinstance(answer, WineDeparts):
        answer = answer.wine if system == "wine" else answer.windows
    return answer


@dataclass
class Case:
    name: str
    # (PEER, COMMAND, ANSWER): peer PEER (a probe started at its first step)
    # answers COMMAND with ANSWER (a str, Differs or WineDeparts); "{name}" in
    # COMMAND is the case's own object name, "{name255}" and "{name256}" that
    # name made 255 and 256 characters long. ("kill", PEER) ends PEER at once,
    # as a crash would; (PEER, "later", COMMAND) sends COMMAND whose answer a later
    # (PEER, "answer", ANSWER) reads; ("pause", SECONDS) lets sleepers fall asleep.
    steps: list
    # Where the Linux probe cannot run the row: which Linux test checks it.
    windows_only: str = ""

    def answers_of(self, kind):
        return [(command, answer) for *_, command, answer in self.steps
                if isinstance(answer, kind)]


def refused_everywhere(index):
    """Every call refuses the handle at `index` as invalid, closing last."""
    return [(0, command.format(index), answer) for command, answer in [
        ("set {}", ERROR_INVALID_HANDLE),
        ("reset {}", ERROR_INVALID_HANDLE),
        ("release {}", ERROR_INVALID_HANDLE),
        ("post {} 1", ERROR_INVALID_HANDLE),
        ("wait {} 0", "failed"),
        ("lasterror", "6"),
        ("close {}", ERROR_INVALID_HANDLE),
    ]]


def opened_by_all(peers, command):
    return [(peer, command, f"ok 0 {'existed' if peer else 'created'}") for peer in peers]


KILLED_LOCK_STYLE_UNIT = (
    "Windows keeps a killed process's units taken while others hold the semaphore; the "
    "Linux layer gives them back while every release so far gave back the releaser's own unit")
LOCAL_PREFIX = ("on Windows Local\\ is the session's namespace, where unprefixed names live; "
                "on Linux a backslash is an ordinary character of the name")
OTHER_PREFIX = ("on Windows a backslash separates a directory of the object namespace, and "
                "there is no directory Other; on Linux it is an ordinary character")
# Wine's server checks only that the sum stays within the maximum (the waits
# after them show that neither changes the count, as Windows would not).
WINE_ZERO_RELEASE = "Wine accepts a release of 0 as one that changes nothing"
WINE_NEGATIVE_RELEASE = "Wine refuses a negative release as going beyond the maximum"
NAME_LENGTH = ("Windows takes names of up to MAX_PATH characters; the Linux layer at most 255 "
               "bytes once encoded into a file name")
MAXIMUM = "Windows allows any maximum up to LONG_MAX; the Linux layer at most 1024"

CASES = [
    Case("a producer process releases, a consumer process takes, beyond the maximum",
         opened_by_all([0, 1], "semaphore {name} 0 3")
         + [(0, "post 0 1", "ok"), (1, "wait 0 2000", "object_0")] * 10
         + ([(0, "post 0 3", "ok"), (0, "post 0 1", ERROR_TOO_MANY_POSTS)]
            + [(1, "wait 0 0", "object_0")] * 3 + [(1, "wait 0 0", "timeout")]) * 3),
    Case("a refused release changes nothing",
         [(0, "semaphore {name} 1 3", "ok 0 created")]
         + [(0, f"post 0 {count}", ERROR_TOO_MANY_POSTS) for count in (LONG_MAX, LONG_MAX - 1, 3)]
         + [(0, "post 0 0", WineDeparts(ERROR_INVALID_PARAMETER, "ok", WINE_ZERO_RELEASE))]
         + [(0, f"post 0 {count}", WineDeparts(ERROR_INVALID_PARAMETER, ERROR_TOO_MANY_POSTS,
                                               WINE_NEGATIVE_RELEASE))
            for count in (-1, -LONG_MAX - 1)]
         + [(0, "wait 0 0", "object_0"), (0, "wait 0 0", "timeout"),
            (0, "post 0 3", "ok"), (0, "post 0 1", ERROR_TOO_MANY_POSTS)]),
    Case("a semaphore's maximum",
         [(0, "semaphore {name} 1 1024", "ok 0 created"),
          (0, "semaphore {name}_1025 1 1025",
           Differs("ok 1 created", ERROR_INVALID_PARAMETER, MAXIMUM)),
          (0, f"semaphore {{name}}_most 1 {LONG_MAX}",
           Differs("ok 2 created", ERROR_INVALID_PARAMETER, MAXIMUM))]),
    Case("a count of LONG_MAX",
         [(0, f"semaphore {{name}} 1 {LONG_MAX}", "ok 0 created"),
          (0, f"post 0 {LONG_MAX - 1}", "ok"), (0, "post 0 1", ERROR_TOO_MANY_POSTS),
          (0, "wait 0 0", "object_0"), (0, "post 0 1", "ok")],
         windows_only="the Linux layer refuses such a maximum (see a semaphore's maximum)"),
    # The rows of the Linux layer's KilledUnitHolder test; peer 3 comes late.
    Case("a killed lock-style holder's unit",
         opened_by_all([0, 1, 2], "semaphore {name} 2 2")
         + [(0, "wait 0 0", "object_0"), (0, "post 0 1", "ok"), (1, "wait 0 0", "object_0"),
            (0, "wait 0 0", "object_0"), (2, "wait 0 0", "timeout"), ("kill", 0),
            (3, "semaphore {name} 2 2", "ok 0 existed"),
            (3, "wait 0 2000", Differs("timeout", "object_0", KILLED_LOCK_STYLE_UNIT)),
            (3, "wait 0 0", "timeout")]),
    Case("a killed consumer's unit, released by another process",
         opened_by_all([0, 1], "semaphore {name} 0 2")
         + [(0, "post 0 1", "ok"), (1, "wait 0 0", "object_0"), ("kill", 1),
            (2, "semaphore {name} 0 2", "ok 0 existed"),
            (2, "wait 0 2000", "timeout"), (2, "wait 0 0", "timeout")]),
    Case("a killed holder's unit after a foreign release",
         opened_by_all([0, 1, 2], "semaphore {name} 2 2")
         + [(0, "wait 0 0", "object_0"), (1, "wait 0 0", "object_0"), (2, "post 0 1", "ok"),
            (2, "wait 0 0", "object_0"), ("kill", 1),
            (3, "semaphore {name} 2 2", "ok 0 existed"),
            (3, "wait 0 2000", "timeout"), (3, "wait 0 0", "timeout")]),
    Case("a killed owner abandons its mutex",
         [(0, "mutex {name} 1", "ok 0 created"), (1, "mutex {name} 0", "ok 0 existed"),
          (1, "wait 0 0", "timeout"), ("kill", 0),
          # The kill is noticed by the system (wineserver) a moment later.
          (1, "wait 0 5000", "abandoned"), (1, "wait 0 0", "object_0"),
          (1, "release 0", "ok"), (1, "release 0", "ok"), (1, "release 0", ERROR_NOT_OWNER)]),
    Case("a release by another process than the owner's changes nothing",
         [(0, "mutex {name} 1", "ok 0 created"), (1, "mutex {name} 0", "ok 0 existed"),
          (1, "release 0", ERROR_NOT_OWNER), (1, "wait 0 0", "timeout"),
          (0, "release 0", "ok"), (0, "release 0", ERROR_NOT_OWNER),
          (1, "wait 0 0", "object_0")]),
    Case("a release by another thread than the owner changes nothing",
         [(0, "mutex {name} 1", "ok 0 created"), (0, "foreign-release 0", ERROR_NOT_OWNER),
          (1, "mutex {name} 0", "ok 0 existed"), (1, "wait 0 0", "timeout"),
          (0, "release 0", "ok"), (0, "release 0", ERROR_NOT_OWNER),
          (1, "wait 0 0", "object_0")],
         windows_only="Mutexes.OnlyTheOwnerMayRelease in layer_tests"),
    Case("closed handles and NULL are refused by every call",
         [(0, "event {name}_event 1 0", "ok 0 created"),
          (0, "mutex {name}_mutex 0", "ok 1 created"),
          (0, "semaphore {name}_semaphore 1 1", "ok 2 created")]
         # Nothing may open between the closes and the calls: Windows hands a
         # closed handle's value out again at the next open.
         + [(0, f"close {index}", "ok") for index in range(3)]
         + [step for index in (0, 1, 2, 9) for step in refused_everywhere(index)]),
    Case("a stray value is refused by every call",
         [(0, "value 0x10000", "ok 0")] + refused_everywhere(0),
         windows_only="Handles.EveryCallRefusesWhatIsNotAnOpenHandle in layer_tests"),
    Case("INVALID_HANDLE_VALUE is the process itself",
         [(0, "value -1", "ok 0"), (0, "set 0", ERROR_INVALID_HANDLE),
          (0, "release 0", ERROR_INVALID_HANDLE), (0, "post 0 1", ERROR_INVALID_HANDLE),
          # The probe's own process, which is running, and closing it does nothing.
          (0, "wait 0 0", "timeout"), (0, "close 0", "ok"), (0, "wait 0 0", "timeout")],
         windows_only="Handles.EveryCallRefusesWhatIsNotAnOpenHandle in layer_tests, where the "
                      "Linux layer, which has no pseudo-handles, refuses it like any stray value"),
    Case("an auto-reset event set with nobody waiting",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "set 0", "ok"), (0, "set 0", "ok"),
          (0, "reset 0", "ok"), (0, "wait 0 0", "timeout"), (0, "set 0", "ok"),
          (0, "wait 0 0", "object_0"), (0, "wait 0 0", "timeout")]),
    Case("an auto-reset event set and reset at once releases a process asleep on it",
         opened_by_all([0, 1], "event {name} 0 0")
         + [(1, "later", "wait 0 30000"), ("pause", 0.5), (0, "set 0", "ok"),
            (0, "reset 0", "ok"), (1, "answer", "object_0"), (0, "wait 0 0", "timeout")]),
    Case("an auto-reset event set and reset at once releases a thread asleep on it",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "sleeper 0", "ok 0"), ("pause", 0.2),
          (0, "set 0", "ok"), (0, "reset 0", "ok"), (0, "woken 0 10000", "object_0"),
          (0, "wait 0 0", "timeout")]),
    Case("an auto-reset event set with a thread asleep on it releases that thread, "
         "not the setter's own wait right after",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "sleeper 0", "ok 0"), ("pause", 0.2),
          (0, "set 0", "ok"), (0, "wait 0 0", "timeout"), (0, "woken 0 10000", "object_0"),
          (0, "wait 0 0", "timeout")]),
    Case("two sets of an auto-reset event with one thread asleep release it and leave one "
         "signal, which a reset takes",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "sleeper 0", "ok 0"), ("pause", 0.2),
          (0, "set 0", "ok"), (0, "set 0", "ok"), (0, "woken 0 10000", "object_0"),
          (0, "reset 0", "ok"), (0, "wait 0 0", "timeout")]),
    Case("the last handle of an event closed while a thread waits on it: the wait goes on "
         "until its limit",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "sleeper 0 600", "ok 0"), ("pause", 0.2),
          (0, "close 0", "ok"), (0, "woken 0 10000", "timeout")]),
    Case("the last handle of a semaphore closed while a thread waits on it: the wait goes on "
         "until its limit",
         [(0, "semaphore {name} 0 1", "ok 0 created"), (0, "sleeper 0 600", "ok 0"),
          ("pause", 0.2), (0, "close 0", "ok"), (0, "woken 0 10000", "timeout")]),
    Case("a process's last handle of an event closed under a thread's wait: another process "
         "that has the name can still release it",
         opened_by_all([0, 1], "event {name} 0 0")
         + [(0, "sleeper 0 30000", "ok 0"), ("pause", 0.2), (0, "close 0", "ok"),
            (1, "set 0", "ok"), (0, "woken 0 10000", "object_0")]),
    Case("a wait whose handle is closed and whose slot a new mutex takes times out on its "
         "own object",
         [(0, "event {name} 0 0", "ok 0 created"), (0, "sleeper 0 600", "ok 0"), ("pause", 0.2),
          (0, "close 0", "ok"), (0, "mutex {name}_next 0", "ok 1 created"),
          (0, "woken 0 10000", "timeout")]),
    # The platform hands a release to the thread asleep on the object; the
    # Linux layer wakes it and lets whichever thread comes first take it.
    Case("a semaphore's release goes to the thread asleep on it",
         [(0, "semaphore {name} 0 1", "ok 0 created"), (0, "sleeper 0", "ok 0"), ("pause", 0.2),
          (0, "post 0 1", "ok"), (0, "wait 0 0", "timeout"), (0, "woken 0 10000", "object_0")],
         windows_only="Semaphores.AReleaseWithASleeperGoesToTheSleeperOrTheReleaserOnce in "
                      "layer_tests: the releaser may take it back, a deliberate difference "
                      "(semaphores.h)"),
    # The sleeper's thread ends owning the mutex, so the releaser's later
    # wait finds it abandoned, never free.
    Case("a mutex's release goes to the thread asleep on it",
         [(0, "mutex {name} 1", "ok 0 created"), (0, "sleeper 0", "ok 0"), ("pause", 0.2),
          (0, "release 0", "ok"), (0, "woken 0 10000", "object_0"),
          (0, "wait 0 0", "abandoned")],
         windows_only="Mutexes.AReleaseWithASleeperGoesToTheSleeperOrTheReleaserOnce in "
                      "layer_tests: the releaser may take it back, a deliberate difference "
                      "(mutexes.h)"),
    Case("names: case, prefixes and kinds",
         [(0, "event {name} 1 0", "ok 0 created"), (0, "event {name}_Case 1 0", "ok 1 created"),
          (0, "event {name}_case 1 0", "ok 2 created"),
          (0, "event Global\\{name} 1 0", "ok 3 created"),
          (0, "event Local\\{name} 1 0", Differs("ok 4 existed", "ok 4 created", LOCAL_PREFIX)),
          (0, "mutex {name} 0", ERROR_INVALID_HANDLE),
          (0, "event Other\\{name} 1 0", Differs("error 3", "ok 5 created", OTHER_PREFIX))]),
    Case("a name's length",
         [(0, "event {name255} 1 0", "ok 0 created"),
          (0, "event {name256} 1 0", Differs("ok 1 created", "error 206", NAME_LENGTH))]),
]


def matches(answer, expected):
    # The Linux probe follows an error's code with its description.
    return answer == expected or (expected.startswith("error ") and answer is not None
                                  and answer.startswith(expected + " "))


class Peer:
    def __init__(self, copy):
        self.copy = copy
        self._answers = 0

    def send(self, command):
        self.copy.send(command + "\n")

    def answer(self):
        line = self.copy.line(self._answers, ANSWER_SECONDS)
        self._answers += 1
        return line


def run_case(case, number, start, system):
    """None when every step answers as `system`'s rule says, else what did not."""
    name = f"Case{os.getpid()}_{number}"
    names = {"name": name, "name255": name.ljust(255, "N"), "name256": name.ljust(256, "N")}
    peers = {}
    try:
        for step in case.steps:
            if step[0] == "pause":
                time.sleep(step[1])
                continue
            if step[0] == "kill":
                peers[step[1]].copy.kill()
                peers[step[1]].copy.finish()
                continue
            peer = peers.setdefault(step[0], Peer(start()))
            command, expected = step[1].format(**names), step[2]
            if command == "later":
                peer.send(expected.format(**names))
                continue
            if command != "answer":
                peer.send(command)
            expected = expected_by(system, expected)
            answer = peer.answer()
            if not matches(answer, expected):
                return f"peer {step[0]}: {step[1]}: expected {expected!r}, got {answer!r}"
        return None
    finally:
        for peer in peers.values():
            if peer.copy.process.poll() is None:
                peer.copy.close_input()
            peer.copy.finish(ANSWER_SECONDS)


def run_cases(start, system):
    """What went wrong in each row `system` ("windows", "wine" or "linux") can
    run, as lines ([] when nothing)."""
    failures = []
    for number, case in enumerate(CASES):
        if case.windows_only and system == "linux":
            continue
        wrong = run_case(case, number, start, system)
        if wrong is not None:
            failures.append(f"{case.name}: {wrong}")
    return failures


def differences():
    lines = []
    for case in CASES:
        for command, answer in case.answers_of(Differs):
            lines.append(f"{case.name}: {command}: Windows {answer.windows!r}, "
                         f"Linux {answer.linux!r}: {answer.why}")
        if case.windows_only:
            lines.append(f"{case.name}: Windows only; on Linux: {case.windows_only}")
        for command, answer in case.answers_of(WineDeparts):
            lines.append(f"{case.name}: {command}: Windows {answer.windows!r}, "
                         f"but Wine {answer.wine!r}: {answer.why}")
    return lines


def main(arguments):
    if arguments == ["differences"]:
        print("\n".join(differences()))
        return 0
    if len(arguments) != 2 or arguments[0] != "linux":
        print(__doc__, file=sys.stderr)
        return 64
    if not os.environ.get("SYNC_DEMOS_NAMESPACE"):
        # Never the user's own namespace of named objects.
        print("object_cases.py: set SYNC_DEMOS_NAMESPACE to a directory for the run",
              file=sys.stderr)
        return 64
    failures = run_cases(lambda: RunningCopy([arguments[1]], terminal=False), "linux")
    for failure in failures:
        print(f"FAILED {failure}")
    print("passed object-cases" if not failures else f"{len(failures)} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
