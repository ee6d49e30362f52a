#!/usr/bin/env python3
"""Kills a traced process with SIGKILL and records when, beside its trace.

    tools/trace_mark_kill.py TRACE_DIRECTORY PID

A killed process cannot say when it ended; this writes killed-PID.json into
the trace directory, one "killed" instant on the programs' monotonic clock, so
that the timeline ends the process's open spans there.
"""

import json
import os
import signal
import sys
import time


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    directory, pid = sys.argv[1], int(sys.argv[2])
    os.kill(pid, signal.SIGKILL)
    at = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
    event = {"ph": "i", "s": "p", "cat": "process", "name": "killed", "ts": at / 1000,
             "pid": pid, "tid": pid, "args": {"signal": "SIGKILL"}}
    with open(os.path.join(directory, "killed-%d.json" % pid), "w", encoding="utf-8") as file:
        json.dump([event], file)


if __name__ == "__main__":
    main()
