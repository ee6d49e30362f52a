#!/usr/bin/env python3
"""Merges a directory of trace files into one trace.

    tools/trace_merge.py DIRECTORY [-o MERGED.json]

Every program's timestamps are on the same monotonic clock, so the copies of a
program line up as they ran. Files that a killed process left open are read
up to their last whole event; anything else named *.json that holds no trace
(a link, a FIFO, a directory, another file) is passed over with a warning.
The result is one complete JSON array, written to standard output without -o.
"""

import argparse
import json
import os
import sys

import trace_events


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("-o", "--output", help="the merged file (default: standard output)")
    options = parser.parse_args()

    leave_out = os.path.abspath(options.output) if options.output else None
    events = []
    open_files = []
    try:
        traces = trace_events.traces_in(options.directory, leave_out)
    except OSError as error:
        sys.exit("%s: %s: %s" % (os.path.basename(sys.argv[0]),
                                 trace_events.printable(options.directory), error.strerror))
    for path, file_events, complete in traces:
        events.extend(file_events)
        if not complete:
            open_files.append(trace_events.printable(os.path.basename(path)))
    text = "[\n" + ",\n".join(json.dumps(event) for event in trace_events.ordered(events)) + "\n]\n"
    if options.output:
        with open(options.output, "w", encoding="utf-8") as file:
            file.write(text)
    else:
        sys.stdout.write(text)
    if open_files:
        print("left open (process killed?): " + ", ".join(open_files), file=sys.stderr)


if __name__ == "__main__":
    main()
