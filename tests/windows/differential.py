"""The differential run: generated call sequences over two or three processes
that share named objects, run step by step on the platform (the Windows
build's probe, under Wine when cross-built) and on the Linux layer (the Linux
build's probe), and their answers compared.

    differential.py OPTIONS run FIRST[-LAST]   the seeds of the range
    differential.py OPTIONS regress FILE       the seeds and findings FILE lists
                                               (see differential_seeds.txt)
    differential.py OPTIONS replay FILE        the steps FILE holds, one a line
    differential.py OPTIONS minimize SEED      the fewest of SEED's steps that
                                               still differ as SEED does

OPTIONS: --windows-probe EXE --linux-probe PROGRAM [--runner wine --wine-prefix
DIR] [--reuse-ids]. Without --wine-prefix, a Wine run uses the environment's
prefix and server.

Both systems see the same interleaving: the driver makes one call at a time,
on one worker thread of one process, and waits for its answer, or, for a wait
that should sleep, sees it still asleep after a short bound; after a call
that releases sleepers it waits until as many as the platform's rules say
have answered, and then a little longer for any other. A release therefore
never meets a thread that barges in ahead of its sleeper (the Linux layer's
difference on purpose, common/linux/README.md). What each system answers is
compared: return values, error codes, wait results, previous counts, which
sleepers a call released and what their waits returned, and a probe that
dies. Where the layer's own documented rules differ from the platform's,
differential_allowances.py says how the comparison goes on, and each
transcript says where it did."""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import wine_session
from call_sequences import ENDS, LIMITS, Generator, Step, World
from differential_allowances import adjustments, refused, sleeper_choice
from differential_systems import (ANSWER_MILLISECONDS, ASLEEP_MILLISECONDS, LinuxLayer,
                                  PidSpace, Platform, ProbeDied, SystemFailure, windows_copy)

# How long one system is given to catch up with the other's answer.
CATCH_UP_MILLISECONDS = 3_000


@dataclass
class Outcome:
    answer: str
    woken: dict = field(default_factory=dict)  # (process, worker) -> what its wait returned
    # The answers of what the system did for an allowance.
    adjustments: list = field(default_factory=list)

    def text(self):
        woken = " ".join(f"P{p}.T{w}:{a}" for (p, w), a in sorted(self.woken.items()))
        return self.answer + (f"  released {woken}" if woken else "")


@dataclass
class Difference:
    what: str
    windows: str
    linux: str

    def signature(self, step):
        return step.verb, self.what, self.windows, self.linux


@dataclass
class Record:
    step: Step
    windows: Outcome
    linux: Outcome
    difference: Difference = None
    allowances: list = field(default_factory=list)
    stops: bool = False  # the systems no longer share one state

    def lines(self):
        lines = [f"  {self.step}"]
        if self.windows.text() == self.linux.text():
            lines[0] += f"  -> {self.windows.text()}"
        else:
            lines += [f"      windows: {self.windows.text()}", f"      linux:   {self.linux.text()}"]
        lines += [f"      (allowed: {allowance})" for allowance in self.allowances]
        if self.difference is not None:
            d = self.difference
            lines.append(f"      DIFFERS in {d.what}: windows {d.windows!r}, linux {d.linux!r}")
        return lines


def execute(system, world, step):
    if step.verb == "start":
        system.start(step.process)
        return "started"
    if step.verb in ENDS:
        return system.end(step.process, step.verb)
    if step.verb == "end":
        return system.end_worker(step.process, step.worker)
    actual = system.actual(step.arguments[0]) if step.opens else None
    command = system.command(step.process, step.verb, step.label, step.arguments, actual)
    sleeps = step.verb == "wait" and LIMITS[step.arguments[0]] > 20 and world.blocks(step)
    milliseconds = ASLEEP_MILLISECONDS if sleeps else ANSWER_MILLISECONDS
    return system.call(step.process, step.worker, step.label, command, milliseconds)


def catch_up(step, platform, windows, layer, linux, pool):
    """Where one system answered what the other has not yet, gives the other
    a while longer: a slow thread is not a difference."""

    def on(system, outcome, other_answer, others_woken):
        try:
            if step.worker >= 0 and outcome.answer == "blocked" != other_answer:
                outcome.answer = system.result(step.process, step.worker, CATCH_UP_MILLISECONDS)
            for number, worker in others_woken - set(outcome.woken):
                answer = system.result(number, worker, CATCH_UP_MILLISECONDS)
                if answer != "blocked":
                    outcome.woken[(number, worker)] = answer
        except ProbeDied as died:
            outcome.answer = str(died)

    list(pool.map(on, (platform, layer), (windows, linux), (linux.answer, windows.answer),
                  (set(linux.woken), set(windows.woken))))


def compare(windows, linux):
    if windows.answer != linux.answer:
        return Difference("answer", windows.answer, linux.answer)
    if windows.woken != linux.woken:
        return Difference("released sleepers", Outcome("", windows.woken).text().strip(),
                          Outcome("", linux.woken).text().strip())
    # Every call of an adjustment succeeds where the allowance is the
    # layer's rule: the platform has room for the units the layer gives
    # back, and the ended thread owned nothing else.
    refused = [answer for answer in windows.adjustments + linux.adjustments
               if not answer.startswith("ok")]
    if refused:
        return Difference("allowance", " ".join(windows.adjustments),
                          " ".join(linux.adjustments))
    return None


def run_step(platform, layer, world, step, pool):
    adjusting = adjustments(world, step)
    expected = world.expected_wakes(step)
    for adjustment in adjusting:
        expected[adjustment.name] = expected.get(adjustment.name, 0) + adjustment.wakes
    ending = step.process if step.verb in ENDS else -1
    sleepers = [(s.process, s.worker, s.name) for s in world.sleepers if s.process != ending]

    def on(system):
        outcome = Outcome("")
        try:
            outcome.answer = execute(system, world, step)
            for adjustment in adjusting:
                adjust = adjustment.platform if system is platform else adjustment.layer
                outcome.adjustments += adjust(system)
            outcome.woken = system.watch(sleepers, {n: c for n, c in expected.items() if c})
        except ProbeDied as died:
            outcome.answer = str(died)
        return outcome

    windows, linux = pool.map(on, (platform, layer))
    catch_up(step, platform, windows, layer, linux, pool)
    record = Record(step, windows, linux, difference=compare(windows, linux))
    record.allowances = [adjustment.why for adjustment in adjusting]
    if record.difference is not None and record.difference.what == "released sleepers":
        choice, swap = sleeper_choice(world, sleepers, windows.woken, linux.woken)
        if swap is not None:
            number, first, second = swap
            layer.swap(number, first, second)
            linux.woken[(number, first)] = linux.woken.pop((number, second))
            record.difference = compare(windows, linux)
        elif choice:
            record.difference, record.stops = None, True
        if choice:
            record.allowances.append(choice)
    world.apply(step, windows.answer, windows.woken)
    for adjustment in adjusting:
        adjustment.apply(world)
    return record


def applicable(world, step):
    """Whether a step, out of a replayed or shortened sequence, can run now."""
    if step.process >= len(world.processes):
        return False
    process = world.processes[step.process]
    if step.verb == "start":
        return not process.alive
    if not process.alive or step.worker >= 0 and world.asleep(step.process, step.worker):
        return False
    # The platform gives a closed handle's value out again at once, also to
    # the handles its runtime makes for the probe's own threads and locks.
    handle = process.handles.get(step.label)
    return handle is None or not handle.closed


class Run:
    """What every sequence of one invocation shares."""

    def __init__(self, options):
        self.options = options
        self.namespace = tempfile.mkdtemp(prefix="differential-")
        self.env = wine_session.environment(options.wine_prefix) if options.wine_prefix else None
        self.pid_space = PidSpace() if options.reuse_ids else None
        self._sequences = 0
        self.allowances = {}  # rule -> how often it was allowed
        self._can_reuse_ids = None
        runner = [options.runner] if options.runner else []
        self.windows_command = runner + [options.windows_probe]
        self._windows_helper = None

    def windows_helper(self):
        if self._windows_helper is None:
            self._windows_helper, _ = windows_copy(self.windows_command, self.env)
        return self._windows_helper

    def can_reuse_ids(self):
        if self._can_reuse_ids is None:
            self._can_reuse_ids = self.pid_space is not None or PidSpace.available()
        return self._can_reuse_ids

    def close(self):
        if self._windows_helper is not None:
            self._windows_helper.quit()
        if self.pid_space is not None:
            self.pid_space.close()
        shutil.rmtree(self.namespace, ignore_errors=True)

    def sequence(self, processes, steps, reuse_ids=False):
        """Runs the steps `steps(world)` gives, then ends every process still
        running; the records, up to the first difference. With `reuse_ids`
        (or --reuse-ids), each new thread and process of the Linux layer gets
        the id its predecessor in the sequence had."""
        self._sequences += 1
        prefix = f"D{os.getpid()}x{self._sequences}_"
        if (reuse_ids or self.options.reuse_ids) and self.pid_space is None:
            self.pid_space = PidSpace()
        pid_space = self.pid_space if reuse_ids or self.options.reuse_ids else None
        platform = Platform(self.windows_command, prefix, self.env, self.windows_helper())
        layer = LinuxLayer(self.options.linux_probe, prefix, self.namespace, pid_space)
        world = World(processes)
        records = []
        try:
            with ThreadPoolExecutor(2) as pool:
                for step in steps(world):
                    if not applicable(world, step):
                        continue
                    records.append(run_step(platform, layer, world, step, pool))
                    if records[-1].difference is not None or records[-1].stops:
                        break
        finally:
            for system in (platform, layer):
                system.end_all()
                system.stop()
        for record in records:
            for allowance in record.allowances:
                rule = allowance.split(":")[0]
                self.allowances[rule] = self.allowances.get(rule, 0) + 1
        return records

    def summary(self):
        return "; ".join(f"{rule}: {count}" for rule, count in sorted(self.allowances.items()))


def with_ends(steps):
    """`steps`, then the end (quit) of every process still running."""

    def all_steps(world):
        yield from steps(world)
        for number, process in enumerate(world.processes):
            if process.alive:
                yield Step(number, "quit")

    return all_steps


def generated(seed):
    generator = Generator(seed)

    def steps(world):
        while (step := generator.next(world)) is not None:
            if not refused(world, step):
                yield step

    return generator.processes, with_ends(steps)


def replayed(steps):
    return max(step.process for step in steps) + 1, with_ends(lambda world: iter(steps))


def difference_of(records):
    return records[-1] if records and records[-1].difference is not None else None


def report(title, records, seconds, full=False):
    differing = difference_of(records)
    if differing:
        verdict = f"differs at step {len(records)}"
    elif records and records[-1].stops:
        verdict = f"agrees until the systems chose different sleepers at step {len(records)}"
    else:
        verdict = "agrees"
    print(f"{title}: {verdict} ({len(records)} steps, {seconds:.1f} s)", flush=True)
    if full or differing or records and records[-1].stops:
        for record in records:
            print("\n".join(record.lines()))
    return differing


def run_seed(run, seed):
    started = time.monotonic()
    records = run.sequence(*generated(seed))
    return report(f"seed {seed}", records, time.monotonic() - started)


def seeds_of(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def command_run(run, argument):
    differing = [seed for seed in seeds_of(argument) if run_seed(run, seed)]
    print(f"{len(differing)} differing seed(s): {differing}" if differing else "all agree")
    print(f"allowed: {run.summary() or 'nothing'}")
    return 1 if differing else 0


FINDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "differential_findings.md")


def regression_entries(path):
    """(entry, reuse_ids, finding) for each line "ENTRY [reuse-ids] [differs:
    FINDING]" of `path`: an entry is a seed, a range of them, or the name of a
    finding whose steps differential_findings.md keeps; reuse-ids runs it in
    a pid namespace of its own (--reuse-ids), and a finding's name marks it
    as expected to differ until that finding is fixed."""
    entries = []
    with open(path) as text:
        for line in text:
            words = line.split("#")[0].split()
            if not words:
                continue
            reuse_ids = "reuse-ids" in words
            finding = words[words.index("differs:") + 1] if "differs:" in words else ""
            if words[0][0].isdigit():
                entries += [(seed, reuse_ids, finding) for seed in seeds_of(words[0])]
            else:
                entries.append((words[0], reuse_ids, finding))
    return entries


def finding_steps(name):
    """The steps of the finding `name`: its block "```steps NAME" in the findings."""
    with open(FINDINGS) as text:
        found = re.search(rf"^```steps {re.escape(name)}\n(.*?)^```", text.read(), re.S | re.M)
    if found is None:
        raise SystemFailure(f"no steps of {name} in {FINDINGS}")
    return [Step.parse(line) for line in found.group(1).splitlines() if line.strip()]


def run_entry(run, entry, reuse_ids):
    started = time.monotonic()
    if isinstance(entry, int):
        title, sequence = f"seed {entry}", generated(entry)
    else:
        title, sequence = entry, replayed(finding_steps(entry))
    if reuse_ids:
        title += " (ids reused)"
    records = run.sequence(*sequence, reuse_ids=reuse_ids)
    return report(title, records, time.monotonic() - started)


def command_regress(run, path):
    failures = []
    for entry, reuse_ids, finding in regression_entries(path):
        if reuse_ids and not run.can_reuse_ids():
            print(f"{entry}: not run: reusing ids takes root and a new pid namespace")
            continue
        differing = run_entry(run, entry, reuse_ids)
        if finding and not differing:
            failures.append(f"{entry} now agrees: remove its mark 'differs: {finding}'")
        elif differing and not finding:
            failures.append(f"{entry} differs")
        elif finding:
            print(f"{entry} differs as expected ({finding})")
    for failure in failures:
        print(f"FAILED {failure}")
    print(f"allowed: {run.summary() or 'nothing'}")
    print("passed differential" if not failures else f"{len(failures)} entries failed")
    return 1 if failures else 0


def read_steps(path):
    with open(path) as text:
        return [Step.parse(line.strip()) for line in text
                if line.strip() and not line.lstrip().startswith("#")]


def command_replay(run, path):
    started = time.monotonic()
    records = run.sequence(*replayed(read_steps(path)))
    return 1 if report(path, records, time.monotonic() - started, full=True) else 0


def shortest(run, steps, signature):
    """A shorter list of steps that still differs with `signature`: removes
    runs of steps, from halves down to single ones, while it still does."""

    def still_differs(candidate):
        records = run.sequence(*replayed(candidate))
        differing = difference_of(records)
        return differing is not None and differing.difference.signature(differing.step) \
            == signature

    chunk = max(1, len(steps) // 2)
    while chunk >= 1:
        start, removed = 0, False
        while start < len(steps):
            candidate = steps[:start] + steps[start + chunk:]
            if candidate and still_differs(candidate):
                steps, removed = candidate, True
            else:
                start += chunk
        if not removed:
            chunk //= 2
    return steps


def command_minimize(run, seed):
    records = run.sequence(*generated(int(seed)))
    differing = difference_of(records)
    if differing is None:
        print(f"seed {seed} agrees: nothing to shorten")
        return 1
    signature = differing.difference.signature(differing.step)
    steps = shortest(run, [record.step for record in records], signature)
    print(f"seed {seed}, shortened from {len(records)} to {len(steps)} steps:")
    print("\n".join(str(step) for step in steps))
    print()
    started = time.monotonic()
    records = run.sequence(*replayed(steps))
    report("replayed", records, time.monotonic() - started)
    return 0


COMMANDS = {"run": command_run, "regress": command_regress, "replay": command_replay,
            "minimize": command_minimize}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows-probe", required=True)
    parser.add_argument("--linux-probe", required=True)
    parser.add_argument("--runner", default="")
    parser.add_argument("--wine-prefix")
    parser.add_argument("--reuse-ids", action="store_true",
                        help="run the Linux probes in a pid namespace of their own, where each "
                             "new process and thread gets the id its predecessor had (root)")
    parser.add_argument("command", choices=COMMANDS)
    parser.add_argument("argument")
    options = parser.parse_args()
    # nsenter starts programs in the namespace's root directory.
    options.linux_probe = os.path.abspath(options.linux_probe)
    if not os.access(options.linux_probe, os.X_OK):
        print(f"differential.py: no Linux probe at {options.linux_probe}: build the default "
              f"preset's object_probe first", file=sys.stderr)
        return 2
    run = Run(options)
    try:
        return COMMANDS[options.command](run, options.argument)
    except SystemFailure as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        run.close()


if __name__ == "__main__":
    sys.exit(main())
