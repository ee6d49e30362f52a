"""A private Wine prefix and one wineserver kept alive for a whole test run, so
that every copy of a program started under Wine meets the others' named
objects, and no copy pays for starting a server of its own."""

import os
import subprocess
from pathlib import Path

# Written once the prefix has been initialised, so a later run starts it only.
_MARK = "initialised-for-tests"
_QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def environment(prefix):
    env = dict(os.environ)
    env.update(
        WINEPREFIX=str(Path(prefix).resolve()),
        WINEDEBUG="-all",
        # Keeps wineboot from offering to install the .NET and HTML runtimes.
        WINEDLLOVERRIDES="mscoree,mshtml=",
    )
    return env


def start(prefix):
    prefix = Path(prefix)
    prefix.mkdir(parents=True, exist_ok=True)
    env = environment(prefix)
    mark = prefix / _MARK
    if not mark.exists():
        # A new prefix is set up by wineboot -i, whose programs go on working
        # in the background after it returns (registering, the first start
        # of the services); a copy started meanwhile can end at once, with
        # status 1 and no output. So it runs under a server of its own, and
        # wineserver -w waits until that server, with every program that
        # setting up started, has gone.
        subprocess.run(["wineserver", "-k"], env=env, **_QUIET, check=False)
        subprocess.run(["wineboot", "-i"], env=env, **_QUIET, check=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, **_QUIET, check=True, timeout=300)
        mark.touch()
    # A server left by an interrupted run is reused: -p then fails harmlessly.
    # Its output goes nowhere, so that it never holds the test runner's pipes.
    subprocess.run(["wineserver", "-p"], env=env, **_QUIET, check=False)
    # wineboot starts the prefix's services inside the persistent server, and
    # returns once they run, so that no program under test has to start them.
    subprocess.run(["wineboot"], env=env, **_QUIET, check=True, timeout=300)


def stop(prefix):
    subprocess.run(["wineserver", "-k"], env=environment(prefix), **_QUIET, check=False)
