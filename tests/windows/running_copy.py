"""One running copy of a program, driven the way a user drives it."""

import os
import subprocess
import threading
import time
from dataclasses import dataclass, field

_READER_GRACE_SECONDS = 5


@dataclass
class Outcome:
    status: int
    out: bytes
    err: bytes
    # Seconds from the start to the end of the process.
    seconds: float
    # Seconds from the start to each b"\n" on standard output.
    line_times: list = field(default_factory=list)


class RunningCopy:
    """Starts `command` with standard output and error read from pipes as they
    arrive. With `terminal`, standard input is a terminal, so that a console
    read waits for a key and press_key types one; otherwise it is a pipe that
    close_input ends."""

    def __init__(self, command, env=None, terminal=True):
        self._started = time.monotonic()
        self._out = bytearray()
        self._err = bytearray()
        self._line_times = []
        self._out_closed = False
        self._arrived = threading.Condition()
        self._terminal = None
        if terminal:
            import pty  # only POSIX hosts have terminals to hand out

            self._terminal, tty = pty.openpty()
            stdin = tty
        else:
            stdin = subprocess.PIPE
        self.process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, start_new_session=True)
        if terminal:
            os.close(tty)
        self._readers = [
            threading.Thread(target=self._collect, args=(self.process.stdout, self._out, True)),
            threading.Thread(target=self._collect, args=(self.process.stderr, self._err, False)),
        ]
        if terminal:
            # What the program writes to its terminal is read and dropped, so
            # that it can never block on a full terminal buffer.
            self._readers.append(threading.Thread(target=self._drain_terminal))
        for reader in self._readers:
            reader.daemon = True
            reader.start()

    def _collect(self, stream, into, timed):
        while chunk := os.read(stream.fileno(), 4096):
            now = time.monotonic() - self._started
            with self._arrived:
                if timed:
                    self._line_times.extend([now] * chunk.count(b"\n"))
                into.extend(chunk)
                self._arrived.notify_all()
        with self._arrived:
            self._out_closed |= timed
            self._arrived.notify_all()

    def _drain_terminal(self):
        try:
            while os.read(self._terminal, 4096):
                pass
        except OSError:
            pass  # the last copy of the terminal's other end is gone

    def wait_for_output(self, text, timeout):
        """Whether standard output holds `text` within `timeout` seconds; False
        at once when the output ends without it."""
        with self._arrived:
            self._arrived.wait_for(lambda: text in self._out or self._out_closed, timeout)
            return text in self._out

    def line(self, number, timeout):
        """Line `number` (from 0) of standard output without its line ending,
        once it is whole within `timeout` seconds; otherwise None."""
        with self._arrived:
            self._arrived.wait_for(
                lambda: self._out.count(b"\n") > number or self._out_closed, timeout)
            lines = bytes(self._out).split(b"\n")
        return lines[number].rstrip(b"\r").decode() if len(lines) > number + 1 else None

    def send(self, text):
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

    def press_key(self):
        # Enter: one key, which a terminal hands over even to a read that
        # waits for whole lines.
        os.write(self._terminal, b"\r")

    def close_input(self):
        self.process.stdin.close()

    def kill(self):
        self.process.kill()

    def finish(self, timeout=60):
        """Waits for the end (killing the copy after `timeout` seconds, which the
        status then shows) and returns how it went."""
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        seconds = time.monotonic() - self._started
        # A process the copy started may still hold the pipes; what the copy
        # wrote itself has arrived once it has ended.
        for reader in self._readers:
            reader.join(_READER_GRACE_SECONDS)
        if self._terminal is not None and not self._readers[-1].is_alive():
            os.close(self._terminal)
        with self._arrived:
                return Outcome(self.process.returncode, bytes(self._out), bytes(self._err), seconds,
                           list(self._line_times))
