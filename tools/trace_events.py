"""Reading the programs' trace files (the trace-event JSON array format).

A program that ended normally leaves a complete JSON array. One that was killed
leaves the array open: every whole event is a line ending in "},", and the last
line may have been cut off mid-write (by the kill, or by a file size limit).
One killed before it wrote anything leaves an empty file. `parse` reads them
all: it keeps every whole event and closes the array itself.
"""

import json
import os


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


def load(path):
    """The events of one trace file and whether it was complete."""
    with open(path, encoding="utf-8", errors="replace") as file:
        return parse(file.read())


def trace_files(directory, leave_out=None):
    """The trace files of a directory, in name order, without `leave_out`."""
    names = sorted(name for name in os.listdir(directory) if name.endswith(".json"))
    paths = [os.path.join(directory, name) for name in names]
    return [path for path in paths if not (leave_out and os.path.abspath(path) == leave_out)]


def load_any(path):
    """The events of a trace file, or of every trace file in a directory."""
    if not os.path.isdir(path):
        return load(path)[0]
    events = []
    for file in trace_files(path):
        events.extend(load(file)[0])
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
