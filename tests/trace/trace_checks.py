"""Traced runs of the programs, read back as trace viewers read them.

    trace_checks.py CLASS        (SYNC_DEMOS_BIN and SYNC_DEMOS_TOOLS set)

Exits with 77, which the test runner counts as skipped, when a check needs a
program that is not installed (headless Chromium). Every skip, of a whole class
or of a case within it, says why in the run's record (SYNC_DEMOS_SKIP_RECORD),
which ctest prints at the end.
"""

import json
import os
import re
import resource
import selectors
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

BIN = os.environ.get("SYNC_DEMOS_BIN", "build/bin")
TOOLS = os.environ.get("SYNC_DEMOS_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))
sys.path.insert(0, TOOLS)
import trace_events  # noqa: E402

PHASES = {"B", "E", "i", "M"}
SVG = "{http://www.w3.org/2000/svg}"


class TracedRuns(unittest.TestCase):
    """Each check gets a trace directory and a private namespace of its own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="trace-checks-")
        self.addCleanup(shutil.rmtree, self.work, True)
        namespace = os.path.join(self.work, "namespace")
        os.mkdir(namespace, 0o700)
        self.environment = dict(os.environ, SYNC_DEMOS_NAMESPACE=namespace)
        self.fresh_traces("traces")

    def fresh_traces(self, name):
        """From now on the programs write their traces into a new directory."""
        self.traces = os.path.join(self.work, name)
        os.mkdir(self.traces)
        self.environment["SYNC_DEMOS_TRACE"] = self.traces

    def start(self, program):
        return subprocess.Popen([os.path.join(BIN, program)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environment)

    def run_to_end(self, program):
        done = subprocess.run([os.path.join(BIN, program)], stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.environment, timeout=120, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def wait_for_output(self, child, text, timeout=20):
        """Reads the child's output until it holds `text`; returns what was read."""
        seen = b""
        with selectors.DefaultSelector() as selector:
            selector.register(child.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + timeout
            while text.encode() not in seen:
                self.assertTrue(selector.select(max(deadline - time.monotonic(), 0)),
                                "no %r in %r" % (text, seen))
                chunk = os.read(child.stdout.fileno(), 4096)
                self.assertTrue(chunk, "output ended before %r" % text)
                seen += chunk
        return seen

    def trace_of(self, program, pid):
        """The one file the process wrote: its events and whether it was closed."""
        path = os.path.join(self.traces, "%s-%d.json" % (program, pid))
        self.assertTrue(os.path.exists(path), os.listdir(self.traces))
        return trace_events.load(path)

    def assert_valid(self, events):
        """Every event has what the trace-event format asks of its phase."""
        for event in events:
            self.assertIn(event.get("ph"), PHASES, event)
            self.assertIsInstance(event.get("pid"), int, event)
            self.assertIsInstance(event.get("tid"), int, event)
            self.assertIsInstance(event.get("ts"), (int, float), event)
            if event["ph"] in ("B", "i", "M"):
                self.assertIsInstance(event.get("name"), str, event)
            if event["ph"] == "M":
                self.assertIn(event["name"], ("process_name", "thread_name"), event)
                self.assertIsInstance(event["args"]["name"], str, event)


class RingPrograms(TracedRuns):
    def traced_run(self, program):
        done = self.run_to_end(program)
        events, complete = self.trace_of(program, self.pid_of(program))
        self.assertTrue(complete, "a normal run closes its array")
        self.assert_valid(events)
        spans = trace_events.spans(events)
        self.assertEqual([span.name for span in spans if span.end is None], [])
        lanes = trace_events.names(events, "thread_name")
        prints = [span for span in spans if span.cat == "print"]
        # The printed lines come in the order of the output, one after another,
        # each in the lane named after its label.
        self.assertEqual([span.args["text"] for span in prints],
                         done.stdout.decode().splitlines())
        for before, after in zip(prints, prints[1:]):
            self.assertLessEqual(before.end, after.start)
        for span in prints:
            self.assertEqual(lanes[(span.pid, span.tid)], span.args["text"])
        self.assertIn("main", lanes.values())
        return events, spans, prints

    def pid_of(self, program):
        files = [name for name in os.listdir(self.traces) if name.startswith(program + "-")]
        self.assertEqual(len(files), 1, files)
        return int(files[0][len(program) + 1:-len(".json")])

    def test_critical_section_holds_follow_the_output(self):
        _, spans, prints = self.traced_run("critical_section_demo")
        holds = [span for span in spans if span.cat == "hold"]
        self.assertEqual(len(holds), 3)
        for hold, block in zip(holds, range(0, 30, 10)):
            # Each hold takes in exactly its block of ten lines, in the output's order.
            inside = [span for span in prints if hold.start <= span.start and span.end <= hold.end]
            self.assertEqual(inside, prints[block:block + 10])
            self.assertEqual({(span.pid, span.tid) for span in inside}, {(hold.pid, hold.tid)})
        for before, after in zip(holds, holds[1:]):
            self.assertLessEqual(before.end, after.start)
        # The two later workers waited to enter until the hold before theirs ended.
        enters = {(span.pid, span.tid): span for span in spans if span.name == "enter"}
        for before, after in zip(holds, holds[1:]):
            self.assertGreaterEqual(enters[(after.pid, after.tid)].end, before.end)

    def test_event_ring_waits_resets_and_sets_in_turn(self):
        events, spans, prints = self.traced_run("event_signal_demo")
        own = {"AAA": "TestEventC", "BBB": "TestEventA", "CCC": "TestEventB"}
        following = {"AAA": "TestEventA", "BBB": "TestEventB", "CCC": "TestEventC"}
        lanes = trace_events.names(events, "thread_name")
        steps = {}
        for event in trace_events.ordered(events):
            lane = lanes.get((event["pid"], event["tid"]))
            if lane in own and event["ph"] in ("B", "i"):
                steps.setdefault(lane, []).append(event["name"])
        for label in own:
            # Ten times: wait on the own event, reset it, print, set the next.
            self.assertEqual(steps[label], ["wait " + own[label], "ResetEvent " + own[label],
                                            label, "SetEvent " + following[label]] * 10)
        # Every line after the first was handed on by the set of the event it waited on.
        sets = [event for event in trace_events.instants(events)
                if event["name"].startswith("SetEvent")]
        for before, after in zip(prints, prints[1:]):
            handing_on = [event for event in sets if before.end <= event["ts"] <= after.start]
            self.assertEqual([event["args"]["object"] for event in handing_on],
                             [own[after.args["text"]]])

    def test_lock_flag_ring_prints_in_order(self):
        _, spans, prints = self.traced_run("event_lock_demo")
        self.assertEqual([span.args["text"] for span in prints], ["111", "222", "333"] * 10)
        waits = [span for span in spans if span.cat == "wait" and span.args["kind"] == "event"]
        self.assertTrue(waits)
        self.assertEqual({span.args["result"] for span in waits}, {"obtained"})

    def test_a_trace_that_cannot_be_written_is_named_and_the_run_goes_on(self):
        missing = os.path.join(self.work, "missing")
        self.environment["SYNC_DEMOS_TRACE"] = missing
        done = self.run_to_end("event_signal_demo")
        self.assertEqual(done.stdout.decode().splitlines(), ["AAA", "BBB", "CCC"] * 10)
        lines = done.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'^event_signal_demo: cannot write the trace "%s/'
                         r'event_signal_demo-\d+\.json": No such file or directory$' % missing)


class InstanceLimits(TracedRuns):
    def test_the_refused_copy_waited_about_100_ms_while_the_captures_held(self):
        for program, name, holders in (("mutex_instance_demo", "MyAppMutex", 1),
                                       ("semaphore_instance_demo", "MyAppSemaphore", 3)):
            with self.subTest(program):
                self.fresh_traces(program)
                capturing = []
                for _ in range(holders):
                    capturing.append(self.start(program))
                    self.wait_for_output(capturing[-1], "Captured the lock")
                self.run_to_end(program)
                for child in capturing:  # one at a time: each gives its count back in turn
                    child.communicate(b"k", timeout=30)
                    self.assertEqual(child.returncode, 0)
                merged = os.path.join(self.work, program + ".json")
                subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "trace_merge.py"),
                                self.traces, "-o", merged], check=True)
                with open(merged, encoding="utf-8") as file:
                    events = json.load(file)
                self.assert_valid(events)
                self.check_refusal(events, name, holders, capturing)

    def check_refusal(self, events, name, holders, capturing):
        spans = trace_events.spans(events)
        outcomes = {event["pid"]: event["name"] for event in trace_events.instants(events)
                    if event.get("cat") == "instance"}
        refused = [pid for pid, outcome in outcomes.items() if outcome == "refused"]
        self.assertEqual(len(refused), 1, outcomes)
        self.assertEqual(sorted(pid for pid, outcome in outcomes.items() if outcome == "captured"),
                         sorted(child.pid for child in capturing))
        waits = [span for span in spans if span.pid == refused[0] and span.cat == "wait"]
        self.assertEqual([(span.name, span.args["result"]) for span in waits],
                         [("wait " + name, "timed out")])
        # At least the 100 ms asked for, and not much more on a busy machine.
        self.assertGreaterEqual(waits[0].duration, 99_000)
        self.assertLess(waits[0].duration, 2_000_000)
        holds = [span for span in spans if span.cat == "hold"]
        self.assertEqual(sorted(span.pid for span in holds),
                         sorted(child.pid for child in capturing))
        for hold in holds:
            self.assertEqual(hold.name, "hold " + name)
            self.assertLessEqual(hold.start, waits[0].start)
            self.assertGreaterEqual(hold.end, waits[0].end)
        releases = [event for event in trace_events.instants(events)
                    if event["name"] == "ReleaseSemaphore " + name]
        if holders > 1:
            # Given back one after another: the count before each release rose by one.
            self.assertEqual([event["args"]["previous"] for event in releases],
                             list(range(holders)))


class KilledRuns(TracedRuns):
    def test_a_killed_capture_leaves_a_readable_trace(self):
        child = self.start("mutex_instance_demo")
        self.wait_for_output(child, "Captured the lock")
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=30)
        path = os.path.join(self.traces, "mutex_instance_demo-%d.json" % child.pid)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with self.assertRaises(ValueError):
            json.loads(text)  # the array was left open
        # Its last whole line ends in ","; with "]" in its place the file is strict JSON.
        self.assertTrue(text.endswith("},\n"))
        strict = json.loads(text[:-2] + "]")
        events, complete = trace_events.parse(text)
        self.assertFalse(complete)
        self.assertEqual(events, strict)
        self.assert_valid(events)
        spans = trace_events.spans(events)
        self.assertEqual([(span.name, span.end is None) for span in spans],
                         [("wait MyAppMutex", False), ("hold MyAppMutex", True)])
        self.assertEqual([event["name"] for event in trace_events.instants(events)], ["captured"])
        # A process killed inside a write may leave its last line cut short:
        # the whole lines before it are still read.
        last_line = text.rstrip("\n").rfind("\n") + 1
        for cut in (last_line + 1, last_line + 20, len(text) - 3, len(text) - 1):
            self.assertEqual(trace_events.parse(text[:cut])[0], events[:-1])

    def test_a_run_killed_before_any_write_leaves_a_readable_file(self):
        child = self.start("critical_section_demo")
        self.wait_for_output(child, "\n")
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=30)
        events, complete = self.trace_of("critical_section_demo", child.pid)
        self.assertFalse(complete)
        self.assert_valid(events)


EXEC_WITHOUT_ARGUMENTS = """
import ctypes, os, sys
environment = [("%s=%s" % item).encode() for item in os.environ.items()] + [None]
ctypes.CDLL(None).execve(sys.argv[1].encode(), (ctypes.c_char_p * 1)(None),
                         (ctypes.c_char_p * len(environment))(*environment))
sys.exit("execve failed")
"""


class UnwritableTraces(TracedRuns):
    """A trace that cannot be made or finished costs the run nothing but one line,
    and a traced run otherwise keeps to the file it made itself."""

    # Quick, and with its lines in a known order.
    PROGRAM = "event_signal_demo"
    LINES = ["AAA", "BBB", "CCC"] * 10

    def run_traced(self, before_exec=None, wrapper=(), program=PROGRAM):
        command = list(wrapper) + [os.path.join(BIN, program)]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              env=self.environment, timeout=60, check=False,
                              preexec_fn=before_exec)

    def run_tool(self, tool, *arguments):
        return subprocess.run([sys.executable, "-B", os.path.join(TOOLS, tool)] + list(arguments),
                              capture_output=True, timeout=60, check=False)

    def merge_and_draw(self):
        """Both tools' runs over the trace directory, by tool, which write
        merged.json and picture.svg into the check's directory."""
        return {tool: self.run_tool(tool, self.traces, "-o", os.path.join(self.work, output))
                for tool, output in (("trace_merge.py", "merged.json"),
                                     ("trace_svg.py", "picture.svg"))}

    def own_path(self):
        return os.path.join(self.traces, "%s-%d.json" % (self.PROGRAM, os.getpid()))

    def assert_untraced_run(self, done, reason, program=PROGRAM):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(done.stdout.decode().splitlines()), 30)
        self.assertRegex(done.stderr.decode(), r'^%s: cannot write the trace "%s/%s-\d+\.json": %s\n$'
                         % (program, re.escape(self.traces), program, reason))

    def test_whatever_already_has_the_name_is_left_alone(self):
        outside = os.path.join(self.work, "outside")
        with open(outside, "w") as file:
            file.write("kept")

        def read(path):
            with open(path, encoding="utf-8") as file:
                return file.read()

        def their_file(path):
            with open(path, "w") as file:
                file.write("theirs")
            os.chmod(path, 0o666)
            os.chown(path, 65534, 65534)

        planted = (
            # A FIFO nobody reads would block an open for writing for ever.
            ("a FIFO", os.mkfifo, lambda path: stat.S_ISFIFO(os.lstat(path).st_mode)),
            ("another user's open file", their_file,
             lambda path: read(path) == "theirs" and os.stat(path).st_uid == 65534),
            ("a link", lambda path: os.symlink(outside, path),
             lambda path: os.readlink(path) == outside and read(outside) == "kept"),
            ("a directory", os.mkdir, os.path.isdir),
        )
        for what, plant, unchanged in planted:
            with self.subTest(what):
                if plant is their_file and os.geteuid() != 0:
                    self.skipTest("needs root to give a file to another user")
                self.fresh_traces("planted " + what)
                # Planted in the child under its own process id, which exec keeps.
                done = self.run_traced(before_exec=lambda: plant(self.own_path()))
                self.assert_untraced_run(done, "File exists")
                self.assertEqual(done.stdout.decode().splitlines(), self.LINES)
                (name,) = os.listdir(self.traces)
                self.assertTrue(unchanged(os.path.join(self.traces, name)))

    def test_closed_standard_output_never_becomes_the_trace(self):
        done = self.run_traced(before_exec=lambda: os.close(1))
        # As untraced: the lines were lost, said so, status 3.
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertIn(b"output was lost", done.stderr)
        (name,) = os.listdir(self.traces)
        with open(os.path.join(self.traces, name), encoding="utf-8") as file:
            events = json.load(file)
        self.assert_valid(events)

    def test_a_trace_cut_short_by_a_full_file_system_is_said_to_be_lost(self):
        def file_size_limit():
            # Ignored, the signal leaves the failed write to say why.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        tiny = ["unshare", "--mount", "sh", "-c",
                'mount -t tmpfs -o size=4k tiny "$0" && exec "$@"']
        limits = (
            # The one program without named objects, whose files the limit would refuse.
            ("a file size limit",
             {"before_exec": file_size_limit, "program": "critical_section_demo"},
             "File too large"),
            ("a full file system", {"wrapper": tiny + [self.traces]}, "No space left on device"),
        )
        for what, how, reason in limits:
            with self.subTest(what):
                if "wrapper" in how and (shutil.which("unshare") is None or subprocess.run(
                        tiny + ["/mnt", "true"], capture_output=True).returncode != 0):
                    self.skipTest("needs unshare --mount to mount a small file system, which fails here")
                self.assert_untraced_run(self.run_traced(**how), reason,
                                         how.get("program", self.PROGRAM))

    def test_the_tools_read_a_trace_cut_by_a_size_limit_and_an_empty_one(self):
        # Room for the objects' files (an event's is a page), not for the trace.
        limit = 8000

        def small_file_size_limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        self.assert_untraced_run(self.run_traced(before_exec=small_file_size_limit),
                                 "File too large")
        (cut,) = os.listdir(self.traces)
        with open(os.path.join(self.traces, cut), encoding="utf-8") as file:
            text = file.read()
        self.assertEqual(len(text), limit)
        whole = json.loads(text[:text.rfind("},\n") + 1] + "]")
        # Killed after making its file and before writing to it.
        empty = "event_signal_demo-1.json"
        open(os.path.join(self.traces, empty), "w").close()
        for tool, done in self.merge_and_draw().items():
            with self.subTest(tool):
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn(b"Traceback", done.stderr)
        with open(os.path.join(self.work, "merged.json"), encoding="utf-8") as file:
            self.assertEqual(json.load(file), trace_events.ordered(whole))
        ElementTree.parse(os.path.join(self.work, "picture.svg"))
        # A limit reached just before the closing "]": the last event is whole.
        self.fresh_traces("complete")
        self.assertEqual(self.run_traced().returncode, 0)
        (name,) = os.listdir(self.traces)
        with open(os.path.join(self.traces, name), encoding="utf-8") as file:
            text = file.read()
        self.assertTrue(text.endswith("}\n]\n"))
        self.assertEqual(trace_events.parse(text[:-3]), (json.loads(text), False))

    def test_the_tools_pass_over_what_holds_no_trace_and_show_names_escaped(self):
        """A trace directory may be shared (mode 1777): whatever another user
        put there is only read when it is a regular file of events."""
        self.assertEqual(self.run_traced().returncode, 0)
        (real,) = os.listdir(self.traces)
        whole, _ = trace_events.load(os.path.join(self.traces, real))

        def write(text):
            return lambda path: open(path, "w", encoding="utf-8").write(text)

        planted = (
            # Would block an open for reading until someone writes to it.
            ("fifo.json", os.mkfifo, "not a regular file"),
            ("directory.json", os.mkdir, "not a regular file"),
            ("link.json", lambda path: os.symlink(os.path.join(self.traces, real), path),
             "a symbolic link"),
            ("numbers.json", write("[1, 2]"), "not a list of trace events"),
            ("no-process.json", write('[{"ph": "i", "ts": 1, "name": "x"}]'),
             "not a list of trace events"),
            ("object.json", write('{"ph": "i"}'), "not a trace in the JSON array format"),
            (b"not-utf8-\xff.json", write("[1]"), "not a list of trace events"),
        )
        for name, plant, _ in planted:
            plant(os.path.join(os.fsencode(self.traces), os.fsencode(name)))
        # A trace that was never finished, under a name that would set the
        # window's title and clear the screen if printed as it is.
        write("[\n")(os.path.join(self.traces, "zz-\x1b]0;PWNED\x07\x1b[2J.json"))
        skipped = sorted("%s: skipped %s: %s" % ("{tool}", shown, reason) for shown, reason in (
            (name.decode(errors="surrogateescape") if isinstance(name, bytes) else name, reason)
            for name, _, reason in planted))
        for tool, done in self.merge_and_draw().items():
            with self.subTest(tool):
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stderr.decode().splitlines()
                expected = [line.format(tool=tool).replace("\udcff", "\\xff") for line in skipped]
                if tool == "trace_merge.py":
                    expected.append("left open (process killed?): zz-\\x1b]0;PWNED\\x07"
                                    "\\x1b[2J.json")
                self.assertEqual(sorted(lines), sorted(expected))
        with open(os.path.join(self.work, "merged.json"), encoding="utf-8") as file:
            self.assertEqual(json.load(file), trace_events.ordered(whole))
        picture = os.path.join(self.work, "picture.svg")
        ElementTree.parse(picture)
        # A file named on the command line is the user's choice, read as it is:
        # one that holds no trace is said in a line, and control characters in
        # its names (a program started under such a name) are drawn escaped.
        drawn = os.path.join(self.work, "named.json")
        with open(drawn, "w", encoding="utf-8") as file:
            json.dump([{"ph": "M", "pid": 1, "tid": 1, "ts": 0, "name": "process_name",
                        "args": {"name": "odd\x1bname"}},
                       {"ph": "i", "s": "p", "pid": 1, "tid": 1, "ts": 5, "name": "exit\x07"}],
                      file)
        numbers = os.path.join(self.traces, "numbers.json")
        for trace, status, said in (
                (drawn, 0, ""),
                (numbers, 1, "trace_svg.py: %s: not a list of trace events\n" % numbers)):
            with self.subTest(trace):
                done = self.run_tool("trace_svg.py", trace, "-o", picture)
                self.assertEqual((done.returncode, done.stderr.decode()), (status, said))
        svg = ElementTree.parse(picture)
        self.assertIn("odd\\x1bname", "".join(svg.getroot().itertext()))

    def test_the_file_is_named_and_written_in_utf8_whatever_argv0_holds(self):
        program = os.path.join(BIN, self.PROGRAM)
        cases = (
            ("argv[0] that is not UTF-8", [b"odd\xff\xfename"], b"odd\xff\xfename",
             "odd\ufffd\ufffdname"),
            ("no arguments at all", [sys.executable, "-c", EXEC_WITHOUT_ARGUMENTS, program],
             self.PROGRAM.encode(), self.PROGRAM),
        )
        for what, argv, file_prefix, process_name in cases:
            with self.subTest(what):
                self.fresh_traces(what)
                done = subprocess.run(argv, executable=None if len(argv) > 1 else program,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      env=self.environment, timeout=60, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                (name,) = os.listdir(os.fsencode(self.traces))
                self.assertRegex(name, re.escape(file_prefix) + rb"-\d+\.json$")
                with open(os.path.join(os.fsencode(self.traces), name), "rb") as file:
                    events = json.loads(file.read().decode("utf-8"))
                self.assert_valid(events)
                self.assertEqual(list(trace_events.names(events, "process_name").values()),
                                 [process_name])


def png_pixels(path):
    """The (red, green, blue) pixels of an 8-bit, non-interlaced PNG, row by row."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, compressed = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG layout"
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(compressed)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - up_left
                nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                              (abs(guess - up_left), 2, up_left))[2]
                line[i] = (line[i] + nearest) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return rows


class ProbeTraces(TracedRuns):
    """Calls made one by one through the object probe, traced."""

    def test_a_wait_on_no_handle_names_no_closed_object(self):
        probe = os.environ["SYNC_DEMOS_PROBE"]
        commands = "event ClosedBeforeTheWait 1 0\nclose 0\nwait 99 0\n"
        child = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.environment)
        out, err = child.communicate(commands.encode(), timeout=60)
        self.assertEqual(child.returncode, 0, err)
        self.assertEqual(out.decode().splitlines()[-1], "failed", out)
        events, complete = self.trace_of(os.path.basename(probe), child.pid)
        self.assertTrue(complete)
        waits = [event for event in events if event.get("cat") == "wait"]
        self.assertTrue(waits, events)
        for wait in waits:
            self.assertNotIn("ClosedBeforeTheWait", json.dumps(wait), wait)


    def test_a_forked_child_leaves_its_parents_trace_whole(self):
        probe = os.environ["SYNC_DEMOS_PROBE"]
        # The parent's set is not yet written when it forks; the child's calls
        # are its own, and it ends with exit() as a traced process would.
        commands = "event Forked 1 0\nset 0\nfork event Forked 1 0; set 1; reset 1\nreset 0\n"
        child = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.environment)
        out, err = child.communicate(commands.encode(), timeout=60)
        self.assertEqual(child.returncode, 0, err)
        self.assertRegex(out.decode().splitlines()[2], r"^child \d+ \| ok 1 existed \| ok \| ok \| exit 0$")
        self.assertEqual(os.listdir(self.traces), ["%s-%d.json" % (os.path.basename(probe), child.pid)])
        with open(os.path.join(self.traces, os.listdir(self.traces)[0]), encoding="utf-8") as file:
            events = json.load(file)
        self.assert_valid(events)
        self.assertEqual({event["pid"] for event in events}, {child.pid})
        self.assertEqual([event["name"] for event in trace_events.instants(events)],
                         ["SetEvent Forked", "ResetEvent Forked", "exit"])


def made_span(tid, cat, name, start_ms, end_ms, **args):
    """The two events of a span of thread `tid` of process 1, times in ms."""
    return [{"ph": "B", "ts": start_ms * 1000, "pid": 1, "tid": tid, "cat": cat, "name": name,
             "args": args},
            {"ph": "E", "ts": end_ms * 1000, "pid": 1, "tid": tid}]


class Pictures(TracedRuns):
    def draw(self, trace, *options):
        """The SVG tree of `trace` drawn with `options`, and its texts."""
        picture = os.path.join(self.work, "picture.svg")
        subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "trace_svg.py"), trace,
                        "-o", picture, *options], check=True, capture_output=True)
        root = ElementTree.parse(picture).getroot()
        return root, {element.text for element in root.iter(SVG + "text")}

    def picture_of(self, program, *options):
        """The picture of `program`'s traced run, drawn with `options`, and its texts."""
        self.run_to_end(program)
        return self.draw(self.traces, *options)

    def made_trace(self, events):
        path = os.path.join(self.work, "made.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump([event for span in events for event in span], file)
        return path

    def test_the_legend_explains_only_what_can_be_seen(self):
        hold = made_span(1, "hold", "hold", 0.001, 100, object="MyAppMutex")
        cases = (
            # A capture's wait of a microsecond, in a picture of 100 ms.
            ("a wait too thin to see", [made_span(1, "wait", "wait MyAppMutex", 0, 0.001), hold],
             {"hold"}, {"wait, obtained"}),
            ("a wait that can be seen", [made_span(1, "wait", "wait MyAppMutex", 0, 50), hold],
             {"wait, obtained", "hold"}, set()),
            ("entering a critical section",
             [made_span(1, "wait", "enter", 0, 50, kind="critical section", result="obtained"),
              hold],
             {"waiting to enter", "hold"}, {"wait, obtained"}),
        )
        for what, spans, listed, left_out in cases:
            with self.subTest(what):
                _, texts = self.draw(self.made_trace(spans))
                self.assertLessEqual(listed, texts)
                self.assertFalse(left_out & texts, texts)

    def test_a_holder_gone_is_marked_under_its_name_and_its_older_one(self):
        for name in ("holder gone", "watched process ended"):
            with self.subTest(name):
                gone = {"ph": "i", "s": "t", "ts": 10000, "pid": 1, "tid": 1, "cat": "layer",
                        "name": name}
                root, texts = self.draw(self.made_trace(
                    [made_span(1, "wait", "wait MyAppSemaphore", 0, 20), [gone]]))
                self.assertIn("holder gone", texts)
                self.assertNotIn("watched process ended", texts)
                marks = [element for element in root.iter(SVG + "polygon")
                         if element.get("fill") == "#444444"]
                self.assertEqual(len(marks), 2, texts)  # the mark and its legend's

    def test_prints_draws_the_part_of_the_run_with_the_printed_lines(self):
        # AAA prints from 10 ms on; BBB, the last to start printing, from 25 ms.
        spans = [made_span(1, "wait", "wait AAA", 0, 50)]
        spans += [made_span(2, "print", "AAA", at, at + 0.1, text="AAA") for at in (10, 20, 30, 40)]
        spans += [made_span(3, "print", "BBB", at, at + 0.1, text="BBB") for at in (25, 35)]
        trace = self.made_trace(spans)
        for options, drawn in ((["--prints"], 4), (["--prints", "2"], 5), ([], 6)):
            with self.subTest(options):
                root, _ = self.draw(trace, *options)
                lines = [rect for rect in root.iter(SVG + "rect") if rect.get("fill") == "#7b3fa6"]
                # The legend's sample of a printed line is one more.
                self.assertEqual(len(lines), drawn + 1)
        refused = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "trace_svg.py"), trace,
                                  "--prints", "7"], capture_output=True, text=True)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("6 printed lines", refused.stderr)

    def test_lock_flag_workers_spin_between_their_turns(self):
        root, texts = self.picture_of("event_lock_demo", "--spin")
        spins = [element for element in root.iter(SVG + "rect")
                 if element.findtext(SVG + "title", "").startswith("spinning until its turn")]
        # Each worker spins between each of its ten lines and its next turn.
        self.assertEqual(len(spins), 27)
        # The legend has what the picture holds, and only that.
        legend = {"wait, obtained", "spinning on its flag", "printed line"}
        self.assertLessEqual(legend, texts)
        self.assertFalse({"SetEvent", "hold", "killed (SIGKILL)", "captured"} & texts, texts)

    def test_without_spin_nothing_is_drawn_as_spinning(self):
        _, texts = self.picture_of("event_lock_demo", "--title", "the ring of lock flags")
        self.assertIn("the ring of lock flags", texts)
        self.assertNotIn("spinning on its flag", texts)


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


class PictureInBrowser(TracedRuns):
    def test_the_timeline_shows_in_a_browser(self):
        self.run_to_end("event_signal_demo")
        picture = os.path.join(self.work, "ring.svg")
        subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "trace_svg.py"), self.traces,
                        "-o", picture], check=True)
        root = ElementTree.parse(picture).getroot()
        texts = {element.text for element in root.iter("{http://www.w3.org/2000/svg}text")}
        self.assertLessEqual({"main", "AAA", "BBB", "CCC"}, texts)
        screenshot = os.path.join(self.work, "ring.png")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.work)
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--hide-scrollbars", "--window-size=1100,300", "--screenshot=" + screenshot]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        subprocess.run([chromium()] + flags + ["file://" + picture], capture_output=True,
                       timeout=120, check=True)
        pixels = [pixel for row in png_pixels(screenshot) for pixel in row]
        # Drawn, not blank, and drawn from the picture: its wait and print colours are there.
        self.assertGreater(sum(pixel != (255, 255, 255) for pixel in pixels), len(pixels) // 50)
        for colour in ((0xF2, 0xB6, 0x32), (0x7B, 0x3F, 0xA6)):
            self.assertIn(colour, set(pixels))


def record_skip(kind, name, reason):
    """One line of the run's record of skips, when ctest runs the checks."""
    record = os.environ.get("SYNC_DEMOS_SKIP_RECORD")
    if not record or not os.path.isdir(os.path.dirname(record)):
        return
    line = "%s\ttrace.%s\t%s\n" % (kind, name, " ".join(reason.split()))
    with open(record, "a", encoding="utf-8") as file:
        file.write(line)


class RecordingResult(unittest.TextTestResult):
    """Reports skipped cases as the text runner does, and records them."""

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        # The case's class is the ctest test; a subtest's id adds its part
        # to the case's, "[what]".
        case = getattr(test, "test_case", test)
        part = test.id()[len(case.id()):].strip(" []") or case.id().rsplit(".", 1)[-1]
        record_skip("in part", "%s (%s)" % (type(case).__name__, part), reason)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    if sys.argv[1] == "PictureInBrowser" and chromium() is None:
        reason = "needs headless Chromium, which is not installed (apt-get install chromium)"
        print(reason)
        record_skip("skipped", sys.argv[1], reason)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], sys.argv[1]], verbosity=2,
                  testRunner=unittest.TextTestRunner(resultclass=RecordingResult, verbosity=2))
