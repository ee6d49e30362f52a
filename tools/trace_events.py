"""Reading the programs' trace files (the trace-event JSON array format).

A program that ended normally leaves a complete JSON array. One that was killed
leaves the array open: every whole event is a line ending in "},", and the last
line may have been cut off mid-write (by the kill, or by a file size limit).
One killed before it wrote anything leaves an empty file. `parse` reads them
all: it keeps every whole event and closes the array itself.
"""

import errno
import json
import os
import stat
import sys


class NotATrace(ValueError):
    """A file that holds no trace of the programs; the message says why."""


def printable(text):
    """`text` as it may be shown on a terminal: seen, never obeyed. Every
    control character (C0, DEL, C1, the marks that turn the direction of text)
    becomes an escape such as "\\x1b" or "\\u202e", a byte of a file name that
    is not UTF-8 "\\xff", and "\\" itself "\\\\"."""
    shown = []
    for character in text:
        code = ord(character)
        if 0xDC80 <= code <= 0xDCFF:  # a byte os.listdir could not decode
            shown.append("\\x%02x" % (code - 0xDC00))
        elif character == "\\":
            shown.append("\\\\")
        elif (code < 0x20 or 0x7F <= code <= 0x9F or 0x200E <= code <= 0x200F
              or 0x202A <= code <= 0x202E or 0x2066 <= code <= 0x2069):
            shown.append(("\\x%02x" if code < 0x100 else "\\u%04x") % code)
        else:
            shown.append(character)
    return "".join(shown)


def warn(message):
    """One line on standard error, after the tool's name."""
    print("%s: %s" % (os.path.basename(sys.argv[0]), message), file=sys.stderr)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _is_event(event):
    """Whether `event` has what every event the programs write has, of the
    types the tools read it as."""
    return (isinstance(event, dict) and isinstance(event.get("ph"), str)
            and isinstance(event.get("pid"), int) and isinstance(event.get("tid"), int)
            and _is_number(event.get("ts"))
            and all(isinstance(event.get(key, ""), str) for key in ("name", "cat", "s"))
            and isinstance(event.get("args", {}), dict) and _is_number(event.get("dur", 0)))


def parse(text):
    """The events of one trace file's text, and whether its array was closed."""
    try:
        events = json.loads(text)
        if isinstance(events, list):
            return events, True
    except ValueError:
        pass
    if not text.strip():
        return [], False
    if not text.lstrip().startswith("["):
        raise ValueError("not a trace in the JSON array format")
    # The last event, written whole, and the "]" after it cut off.
    if text.rstrip().endswith("}"):
        try:
            return json.loads(text.rstrip() + "\n]"), False
        except ValueError:
            pass
    # A whole event ends in "},\n"; a newline inside a string is escaped, so
    # this is always the end of a line.
    last = text.rfind("},\n")
    return (json.loads(text[: last + 1] + "]") if last >= 0 else []), False


def checked(text):
    """As `parse`, but NotATrace unless the text is an array of events."""
    try:
        events, complete = parse(text)
    except ValueError:
        raise NotATrace("not a trace in the JSON array format") from None
    if not isinstance(events, list) or not all(_is_event(event) for event in events):
        raise NotATrace("not a list of trace events")
    return events, complete


def load(path):
    """The events of one trace file, named by the user, and whether it was
    complete; NotATrace when it holds none."""
    with open(path, encoding="utf-8", errors="replace") as file:
        return checked(file.read())


def _read_regular_file(path):
    """The text of the regular file at `path`, never following a link and
    never waiting for a writer (a FIFO); NotATrace for anything else."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise NotATrace("a symbolic link" if error.errno == errno.ELOOP
                        else error.strerror) from None
    try:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        os.close(fd)
        raise
    if not regular:
        os.close(fd)
        raise NotATrace("not a regular file")
    with os.fdopen(fd, "rb") as file:
        return file.read().decode("utf-8", errors="replace")


def traces_in(directory, leave_out=None):
    """(path, events, complete) for every trace file of a directory, in name
    order, without `leave_out`. The directory may be shared, so whatever
    another user left there is only read when it is a regular file holding
    events; anything else is passed over with one warning."""
    found = []
    for name in sorted(name for name in os.listdir(directory) if name.endswith(".json")):
        path = os.path.join(directory, name)
        if leave_out and os.path.abspath(path) == leave_out:
            continue
        try:
            found.append((path,) + checked(_read_regular_file(path)))
        except NotATrace as reason:
            warn("skipped %s: %s" % (printable(name), reason))
    return found


def load_any(path):
    """The events of a trace file, or of every trace file in a directory."""
    if not os.path.isdir(path):
        return load(path)[0]
    events = []
    for _, file_events, _ in traces_in(path):
        events.extend(file_events)
    return events


def ordered(events):
    """Metadata first, then every other event by time; ties keep their order."""
    return sorted(events, key=lambda event: (event.get("ph") != "M", event.get("ts", 0)))


class Span:
    """A begun and (unless `end` is None) ended span of one thread."""

    def __init__(self, begin):
        self.pid = begin["pid"]
        self.tid = begin["tid"]
        self.cat = begin.get("cat", "")
        self.name = begin.get("name", "")
        self.start = begin["ts"]
        self.end = None
        self.args = dict(begin.get("args", {}))

    @property
    def duration(self):
        return None if self.end is None else self.end - self.start


def spans(events):
    """Pairs every "B" with the "E" that ends it (the newest open span of its
    thread, as the format has it) and takes "X" events as they are; spans that
    never ended have `end` None. Sorted by start."""
    result = []
    open_spans = {}
    for event in ordered(events):
        phase = event.get("ph")
        key = (event.get("pid"), event.get("tid"))
        if phase == "B":
            span = Span(event)
            open_spans.setdefault(key, []).append(span)
            result.append(span)
        elif phase == "E" and open_spans.get(key):
            span = open_spans[key].pop()
            span.end = event["ts"]
            span.args.update(event.get("args", {}))
        elif phase == "X":
            span = Span(event)
            span.end = span.start + event.get("dur", 0)
            result.append(span)
    return sorted(result, key=lambda span: span.start)


def instants(events):
    """The instant events, by time."""
    return [event for event in ordered(events) if event.get("ph") in ("i", "I")]


def names(events, kind):
    """{pid: name} for "process_name", {(pid, tid): name} for "thread_name"."""
    found = {}
    for event in events:
        if event.get("ph") == "M" and event.get("name") == kind:
            key = event["pid"] if kind == "process_name" else (event["pid"], event["tid"])
            found[key] = event.get("args", {}).get("name", "")
    return found
