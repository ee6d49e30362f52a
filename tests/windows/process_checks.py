"""Process-level checks of the Windows build of the five programs and the
frame: each program is run as a user runs it, and its output, its exit status
and, where they are the behaviour, its timings are checked, as the Linux
build's program tests check them there. Where the systems' own rules differ,
these expect Windows's.

    process_checks.py [--runner PROGRAM] [--wine-prefix DIR] CHECK ARGUMENT...

With --runner (wine) and --wine-prefix the programs run under Wine in that
prefix; the checks wine-start and wine-stop start and stop its server around
a run."""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

import object_cases
import wine_session
from running_copy import RunningCopy

CAPTURED = "Captured the lock, press a key to exit"
MUTEX_REFUSAL = "Another instance of the same application is running."
SEMAPHORE_REFUSAL = (
    "You have reached running the maximum number of instances of this application.")
FATAL = "Fatal Error: MFC initialization failed"
HELD = "held"

# Copies get a terminal for standard input where the host can make one, as a
# user's copy has; a native Windows host gives them a pipe.
TERMINALS = os.name != "nt"

# Generous bounds for a shared, noisy machine: none of them is a speed check.
START_SECONDS = 30
RUN_SECONDS = 120


class CheckFailed(Exception):
    pass


def expect(condition, message, outcome=None):
    if not condition:
        if outcome is not None:
            message += (f"\n  status {outcome.status}, {outcome.seconds:.2f} s"
                        f"\n  stdout {outcome.out!r}\n  stderr {outcome.err!r}")
        raise CheckFailed(message)


class Target:
    """The system the programs run on and how they are started there."""

    # The C runtime writes text streams with the system's line ending.
    newline = "\r\n"

    def __init__(self, runner, env):
        self._runner = [runner] if runner else []
        # The runner, when there is one, is Wine, which stands in for Windows
        # but departs from it in places (object_cases.WineDeparts).
        self.system = "wine" if runner else "windows"
        self.env = env
        self._copies = []

    def command(self, program, *arguments):
        return self._runner + [program, *arguments]

    def text(self, *lines):
        return "".join(line + self.newline for line in lines).encode()

    def start(self, program, *arguments, terminal=TERMINALS):
        copy = RunningCopy(self.command(program, *arguments), self.env, terminal)
        self._copies.append(copy)
        return copy

    def run(self, program):
        return self.start(program).finish(RUN_SECONDS)

    def end_all(self):
        """Ends every copy still running, so that a failed check leaves none."""
        for copy in self._copies:
            if copy.process.poll() is None:
                copy.kill()
                copy.finish()


def expect_clean_run(outcome, expected_out, status=0):
    expect(outcome.status == status and outcome.out == expected_out and outcome.err == b"",
           f"expected status {status} and stdout {expected_out!r}, nothing on stderr", outcome)


def check_critical_section(target, program):
    outcome = target.run(program)
    lines = outcome.out.decode(errors="replace").split(target.newline)
    firsts = lines[0:30:10]
    expect(sorted(firsts) == ["AAA", "BBB", "CCC"], "three blocks, one of each label", outcome)
    expect_clean_run(outcome, target.text(*[label for label in firsts for _ in range(10)]))
    expect(outcome.seconds >= 6.0, "a 200 ms pause after each of the 30 lines", outcome)
    # Buffered output would arrive all at once at the end.
    expect(outcome.line_times[-1] - outcome.line_times[0] >= 4.0,
           f"each line arrives as it is printed: {outcome.line_times}", outcome)


def check_ring(target, program, *labels):
    expect_clean_run(target.run(program), target.text(*(list(labels) * 10)))


def check_fatal(target, *programs):
    for program in programs:
        expect_clean_run(target.run(program), target.text(FATAL), status=1)


def expect_output(copy, text, message):
    if not copy.wait_for_output(text, START_SECONDS):
        expect(False, message, copy.finish(0))


def start_object_holder(target, holder, kind, name):
    copy = target.start(holder, kind, name, terminal=False)
    expect_output(copy, target.text(HELD), f"the helper holds the {kind} {name}")
    return copy


def end_object_holder(copy):
    copy.close_input()
    outcome = copy.finish(START_SECONDS)
    expect(outcome.status == 0, "the helper ends when its input does", outcome)


def program_name(program):
    """The name a program's error lines begin with: its file name without .exe."""
    return Path(program).stem


def check_object_failure(target, holder, program, kind, name):
    squatter = start_object_holder(target, holder, "event", name)
    outcome = target.run(program)
    end_object_holder(squatter)
    prefix = f'{program_name(program)}: cannot create the {kind} "{name}": '.encode()
    newline = target.newline.encode()
    err = outcome.err
    expect(outcome.status == 2 and outcome.out == b"" and err.startswith(prefix)
           and err.endswith(newline) and err.count(b"\n") == 1
           and len(err) > len(prefix) + len(newline),
           f"status 2 and one line on stderr naming the {kind} and the reason", outcome)


def start_capturing_copy(target, program):
    copy = target.start(program)
    expect_output(copy, target.text(CAPTURED), "a copy captures")
    return copy


def press_key_to_end(target, copy):
    copy.press_key()
    expect_clean_run(copy.finish(START_SECONDS), target.text(CAPTURED))


def expect_refused(target, program, message):
    # Its terminal never gets a key: a refused copy must end by itself.
    outcome = target.start(program).finish(START_SECONDS)
    expect_clean_run(outcome, target.text(message))
    expect(outcome.seconds >= 0.1, "the refusal comes after trying for 100 ms", outcome)


def end_by_kill(copy):
    copy.kill()
    copy.finish()


def check_mutex_instances(target, program, holder):
    first = start_capturing_copy(target, program)
    expect_refused(target, program, MUTEX_REFUSAL)
    press_key_to_end(target, first)
    # The helper keeps the mutex in existence, so that the next copy meets the
    # very mutex the killed one owned: it comes abandoned and still counts as
    # captured.
    keeper = start_object_holder(target, holder, "mutex", "MyAppMutex")
    end_by_kill(start_capturing_copy(target, program))
    press_key_to_end(target, start_capturing_copy(target, program))
    end_object_holder(keeper)


def check_semaphore_instances(target, program):
    holders = [start_capturing_copy(target, program) for _ in range(3)]
    expect_refused(target, program, SEMAPHORE_REFUSAL)
    end_by_kill(holders[0])
    # The system keeps a killed copy's count taken while any copy still has
    # the semaphore open (the Linux layer gives it back at once).
    expect_refused(target, program, SEMAPHORE_REFUSAL)
    for holder in holders[1:]:
        press_key_to_end(target, holder)
    # With every copy gone, so is the semaphore: the next copy makes it afresh.
    press_key_to_end(target, start_capturing_copy(target, program))


def lost_output_ways():
    """Each way this host can lose a program's standard output, as the file
    descriptor to start it with (None: closed) and what to say of it."""
    # A pipe whose reader has gone, with SIGPIPE left ignored (see below).
    read_end, write_end = os.pipe()
    os.close(read_end)
    ways = [("a pipe whose reader has gone", write_end)]
    if os.name != "nt":
        ways += [("/dev/full", os.open("/dev/full", os.O_WRONLY)),
                 ("standard output closed", None)]
    return ways


def check_lost_output(target, status, *programs):
    """Each program, its output lost, says so and why in one line on standard
    error and ends with `status` instead of 0. The reason is the runtime's text
    for its errno, which differs between Wine and Windows."""
    for program in programs:
        line = re.compile(re.escape(program_name(program).encode()) +
                          rb": output was lost: writing to standard output failed \(.+\)" +
                          re.escape(target.newline.encode()))
        for way, fd in lost_output_ways():
            command = target.command(program)
            # Without a descriptor the child closes its own standard output.
            closer = (lambda: os.close(1)) if fd is None else None
            process = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=fd,
                                     stderr=subprocess.PIPE, env=target.env,
                                     preexec_fn=closer, restore_signals=False,
                                     timeout=RUN_SECONDS, check=False)
            if fd is not None:
                os.close(fd)
            expect(process.returncode == int(status) and line.fullmatch(process.stderr),
                   f"{program} with {way}: status {status} and one line on stderr saying the"
                   f" output was lost and why; got status {process.returncode}, stderr"
                   f" {process.stderr!r}")


def check_object_cases(target, probe):
    """The table of cases both builds run (object_cases.py), by Windows's rule."""
    failures = object_cases.run_cases(lambda: target.start(probe, terminal=False),
                                      target.system)
    expect(not failures, "\n  ".join(["cases that went otherwise:", *failures]))


CHECKS = {
    "critical-section": check_critical_section,
    "ring": check_ring,
    "fatal": check_fatal,
    "object-failure": check_object_failure,
    "lost-output": check_lost_output,
    "mutex-instances": check_mutex_instances,
    "semaphore-instances": check_semaphore_instances,
    "object-cases": check_object_cases,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("--wine-prefix")
    parser.add_argument("check", choices=[*CHECKS, "wine-start", "wine-stop"])
    parser.add_argument("arguments", nargs="*")
    options = parser.parse_args()

    if options.check == "wine-start":
        wine_session.start(options.wine_prefix)
        return 0
    if options.check == "wine-stop":
        wine_session.stop(options.wine_prefix)
        return 0

    env = wine_session.environment(options.wine_prefix) if options.wine_prefix else None
    target = Target(options.runner, env)
    try:
        CHECKS[options.check](target, *options.arguments)
    except CheckFailed as failure:
        print(f"FAILED {options.check}: {failure}")
        return 1
    finally:
        target.end_all()
    print(f"passed {options.check}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
