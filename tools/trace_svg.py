#!/usr/bin/env python3
"""Draws a trace, or a directory of traces, as an SVG timeline.

    tools/trace_svg.py TRACE_OR_DIRECTORY [-o PICTURE.svg] [--title TEXT]
                       [--window FROM_MS TO_MS | --prints [LINE]] [--spin]

One row per thread, grouped per process: waits, holds and printed lines as
coloured spans, sets, resets, releases and the instance programs' outcome as
marks, a time axis in milliseconds from the first event, and a legend of what
the picture shows: a span narrower than a pixel at the picture's scale is
drawn as it is, too thin to see, and the legend leaves it out.
"""

import argparse
import math
import os
import sys
from xml.sax.saxutils import escape

import trace_events

# About the width of a README's column, so that it is shown at its own size.
WIDTH = 880
LABEL_WIDTH = 150
RIGHT_MARGIN = 24
PLOT_WIDTH = WIDTH - LABEL_WIDTH - RIGHT_MARGIN
TITLE_HEIGHT = 34
AXIS_HEIGHT = 30
PROCESS_HEIGHT = 22
ROW_HEIGHT = 30
FONT = "font-family=\"DejaVu Sans, Verdana, sans-serif\""

WAIT_COLOURS = {"obtained": "#f2b632", "abandoned": "#c0701f", "timed out": "#d93b2b",
                "failed": "#7a1f1f"}
# Entering a critical section, which has no result but entered.
ENTER_COLOUR = "#f7d794"
HOLD_FILL, HOLD_EDGE = "#cfe2f6", "#3f7fc4"
PRINT_COLOUR = "#7b3fa6"
SPIN_COLOUR = "#e8a0a8"
MARKS = {
    # name: (colour, shape, legend text)
    "SetEvent": ("#23944a", "down", "SetEvent"),
    "ResetEvent": ("#777777", "hollow", "ResetEvent"),
    "ReleaseSemaphore": ("#138a8a", "diamond", "ReleaseSemaphore (count before)"),
    "captured": ("#23944a", "flag", "captured"),
    "refused": ("#d93b2b", "cross", "refused"),
    "holder gone": ("#444444", "diamond", "holder gone"),
    "exit": ("#222222", "bar", "process exit"),
    "killed": ("#d93b2b", "bar", "killed (SIGKILL)"),
}


def nice_step(span_ms, ticks=10):
    """A round tick step (1, 2 or 5 times a power of ten) for about `ticks` ticks."""
    raw = max(span_ms / ticks, 1e-6)
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if raw <= factor * power:
            return factor * power
    return 10 * power


# What traces of older versions named a mark that has another name now.
OLD_MARK_NAMES = {"watched process ended": "holder gone"}


def mark_kind(name):
    """The MARKS entry an instant's name belongs to: its first word, or itself."""
    name = OLD_MARK_NAMES.get(name, name)
    if name in MARKS:
        return name
    first = name.split(" ", 1)[0]
    return first if first in MARKS else None


class Timeline:
    def __init__(self, events, window=None):
        timed = [event for event in events if event.get("ph") != "M" and "ts" in event]
        if not timed:
            raise SystemExit("the trace holds no timed events")
        self.start = min(event["ts"] for event in timed)
        self.end = max(event["ts"] for event in timed)
        # The part drawn, in microseconds; the axis still counts from the first event.
        self.origin = self.start
        if window:
            self.start, self.end = (self.origin + edge * 1000 for edge in window)
        self.spans = trace_events.spans(events)
        self.instants = trace_events.instants(events)
        process_names = trace_events.names(events, "process_name")
        thread_names = trace_events.names(events, "thread_name")
        # Each process ends at its last event: its exit, or the mark of its kill.
        process_end = {}
        first_seen = {}
        threads = {}
        for event in timed:
            pid = event["pid"]
            process_end[pid] = max(process_end.get(pid, event["ts"]), event["ts"])
            first_seen[pid] = min(first_seen.get(pid, event["ts"]), event["ts"])
            threads.setdefault(pid, set()).add(event["tid"])
        self.ended = {event["pid"] for event in self.instants
                      if event.get("name") in ("exit", "killed")}
        self.process_end = process_end
        self.processes = []
        for pid in sorted(first_seen, key=first_seen.get):
            rows = []
            for tid in threads[pid]:
                name = thread_names.get((pid, tid)) or "thread %d" % tid
                order = 0 if name == "main" else 1
                rows.append((order, name, tid))
            rows.sort()
            self.processes.append((pid, process_names.get(pid, "process"),
                                   [(tid, name) for _, name, tid in rows]))

    def x(self, ts):
        extent = max(self.end - self.start, 1e-3)
        ts = min(max(ts, self.start), self.end)
        return LABEL_WIDTH + (ts - self.start) / extent * PLOT_WIDTH

    def shows(self, start, end):
        return end >= self.start and start <= self.end


def shown(text):
    """Text from a trace (names, printed lines) as the picture shows it: a
    control character, which XML does not allow, as an escape."""
    return escape(trace_events.printable(text))


def element(tag, text=None, title=None, **attributes):
    parts = " ".join('%s="%s"' % (key.rstrip("_").replace("_", "-"), escape(str(value), {'"': "&quot;"}))
                     for key, value in attributes.items())
    inner = ("<title>%s</title>" % shown(title) if title else "") + (shown(text) if text else "")
    return "<%s %s>%s</%s>" % (tag, parts, inner, tag) if inner else "<%s %s/>" % (tag, parts)


def mark(kind, x, top, title):
    colour, shape, _ = MARKS[kind]
    middle = top + ROW_HEIGHT / 2
    if shape == "down":
        points = "%.1f,%.1f %.1f,%.1f %.1f,%.1f" % (x - 4, top + 1, x + 4, top + 1, x, top + 8)
        return element("polygon", points=points, fill=colour, title=title)
    if shape == "hollow":
        points = "%.1f,%.1f %.1f,%.1f %.1f,%.1f" % (x - 4, top + 1, x + 4, top + 1, x, top + 8)
        return element("polygon", points=points, fill="white", stroke=colour, stroke_width=1.2,
                       title=title)
    if shape == "diamond":
        points = "%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f" % (
            x, middle - 6, x + 5, middle, x, middle + 6, x - 5, middle)
        return element("polygon", points=points, fill=colour, stroke="white", stroke_width=0.8,
                       title=title)
    if shape == "flag":
        pole = element("line", x1=x, y1=top + 1, x2=x, y2=top + ROW_HEIGHT - 1, stroke=colour,
                       stroke_width=2)
        pennant = element("polygon", points="%.1f,%.1f %.1f,%.1f %.1f,%.1f" % (
            x, top + 1, x + 10, top + 5, x, top + 9), fill=colour)
        heading = "<title>%s</title>" % shown(title) if title else ""
        return "<g>%s%s%s</g>" % (heading, pole, pennant)
    if shape == "cross":
        return element("path", d="M%.1f %.1fL%.1f %.1fM%.1f %.1fL%.1f %.1f" % (
            x - 5, middle - 5, x + 5, middle + 5, x - 5, middle + 5, x + 5, middle - 5),
            stroke=colour, stroke_width=2.4, fill="none", title=title)
    return element("line", x1=x, y1=top, x2=x, y2=top + ROW_HEIGHT, stroke=colour, stroke_width=2.5,
                   title=title)


def milliseconds(duration_us):
    return "%.3f ms" % (duration_us / 1000)


def describe(span):
    details = [span.name, "open to the end" if span.end is None else milliseconds(span.duration)]
    for key in ("result", "kind"):
        if key in span.args:
            details.append("%s: %s" % (key, span.args[key]))
    return ", ".join(details)


def span_label(text, left, width, baseline, colour, out, outside=False):
    """`text` inside a span where it fits, or right after it when `outside`."""
    text_width = 6.6 * len(text) + 6
    if text_width <= width:
        out.append(element("text", text, x="%.2f" % (left + 4), y=baseline, font_size=10,
                           fill=colour))
    elif outside and left + width + text_width <= LABEL_WIDTH + PLOT_WIDTH:
        out.append(element("text", text, x="%.2f" % (left + width + 10), y=baseline, font_size=10,
                           fill=colour))


def draw_span(timeline, span, top, out, labels, used):
    end = span.end
    if end is None:
        # To the process's exit or kill when the trace has it, else to the end.
        end = timeline.process_end[span.pid] if span.pid in timeline.ended else timeline.end
    if not timeline.shows(span.start, end):
        return
    left = timeline.x(span.start)
    width = timeline.x(end) - left
    # The legend explains only what can be seen: a span narrower than a pixel
    # is drawn as it is and left out of it (a printed line is always drawn wide
    # enough to see).
    seen = used if width >= 1 or span.cat == "print" else set()
    dashed = {"stroke_dasharray": "4 2"} if span.end is None else {}
    if span.end is None:
        seen.add("open")
    if span.cat == "hold":
        seen.add("hold")
        out.append(element("rect", x="%.2f" % left, y=top + 2, width="%.2f" % width,
                           height=ROW_HEIGHT - 4, fill=HOLD_FILL, stroke=HOLD_EDGE, stroke_width=1,
                           title=describe(span), **dashed))
        text = span.args.get("object", span.args.get("kind", ""))
        text += " (abandoned)" if span.args.get("abandoned") else ""
        span_label(text, left + 10, width - 10, top + 11, HOLD_EDGE, out)
    elif span.cat == "wait" and span.name == "enter":
        seen.add("enter")
        out.append(element("rect", x="%.2f" % left, y=top + 9, width="%.2f" % width,
                           height=ROW_HEIGHT - 18, fill=ENTER_COLOUR, title=describe(span),
                           **dashed))
    elif span.cat == "wait":
        result = span.args.get("result", "obtained")
        colour = WAIT_COLOURS.get(result, WAIT_COLOURS["obtained"])
        seen.add("wait " + (result if result in WAIT_COLOURS else "obtained"))
        out.append(element("rect", x="%.2f" % left, y=top + 9, width="%.2f" % width,
                           height=ROW_HEIGHT - 18, fill=colour, title=describe(span), **dashed))
        if result != "obtained" and span.end is not None:
            # What went wrong is worth the room after the bar too.
            text = "%s: %s after %s" % (span.name, result, milliseconds(span.duration))
            span_label(text, left, width, top + 8, "#7a1f1f", out, outside=True)
    elif span.cat == "spin":
        seen.add("spin")
        out.append(element("rect", x="%.2f" % left, y=top + 11, width="%.2f" % width,
                           height=ROW_HEIGHT - 22, fill=SPIN_COLOUR, title=describe(span)))
    elif span.cat == "print":
        seen.add("print")
        width = max(width, 2.5)
        out.append(element("rect", x="%.2f" % left, y=top + 10, width="%.2f" % width,
                           height=ROW_HEIGHT - 20, fill=PRINT_COLOUR, title=describe(span)))
        text = span.args.get("text", span.name)
        # A line's text where it has room: right of its mark, clear of the one before.
        text_width = 6.8 * len(text) + 4
        if left + 3 >= labels.get(top, 0) and left + 3 + text_width <= LABEL_WIDTH + PLOT_WIDTH:
            out.append(element("text", text, x="%.2f" % (left + 3), y=top + ROW_HEIGHT - 1,
                               font_size=10, fill=PRINT_COLOUR))
            labels[top] = left + 3 + text_width


def draw_instant(timeline, event, row_top, out, used):
    kind = mark_kind(event.get("name", ""))
    if kind is None or not timeline.shows(event["ts"], event["ts"]):
        return
    used.add(kind)
    args = event.get("args", {})
    title = event["name"]
    if "previous" in args:
        title += " (count before: %s)" % args["previous"]
    title += " at %s" % milliseconds(event["ts"] - timeline.origin)
    out.append(mark(kind, timeline.x(event["ts"]), row_top, title))
    if kind == "ReleaseSemaphore" and "previous" in args:
        out.append(element("text", str(args["previous"]), x="%.2f" % (timeline.x(event["ts"]) + 6),
                           y=row_top + 10, font_size=10, fill=MARKS[kind][0]))


def axis(timeline, top, bottom, out):
    first_ms = (timeline.start - timeline.origin) / 1000
    last_ms = (timeline.end - timeline.origin) / 1000
    step = nice_step(max(last_ms - first_ms, 1e-3))
    decimals = max(0, -int(math.floor(math.log10(step))))
    out.append(element("line", x1=LABEL_WIDTH, y1=top, x2=LABEL_WIDTH + PLOT_WIDTH, y2=top,
                       stroke="#555"))
    tick = math.ceil(first_ms / step - 1e-6) * step
    while tick <= last_ms + step * 1e-6:
        x = timeline.x(timeline.origin + tick * 1000)
        out.append(element("line", x1="%.2f" % x, y1=top, x2="%.2f" % x, y2=bottom,
                           stroke="#e4e4e4"))
        out.append(element("line", x1="%.2f" % x, y1=top - 4, x2="%.2f" % x, y2=top,
                           stroke="#555"))
        out.append(element("text", "%.*f" % (decimals, tick), x="%.2f" % x, y=top - 7,
                           font_size=11, text_anchor="middle", fill="#333"))
        tick += step
    out.append(element("text", "time, ms", x=LABEL_WIDTH - 24, y=top - 7, font_size=11,
                       text_anchor="end", fill="#333"))


# Each entry of the legend: what the picture must hold for it, how it is
# drawn (a bar of a colour, or a mark's kind), and what it says.
LEGEND = [("enter", "rect", ENTER_COLOUR, "waiting to enter"),
          ("wait obtained", "rect", WAIT_COLOURS["obtained"], "wait, obtained"),
          ("wait abandoned", "rect", WAIT_COLOURS["abandoned"], "wait, abandoned"),
          ("wait timed out", "rect", WAIT_COLOURS["timed out"], "wait, timed out"),
          ("wait failed", "rect", WAIT_COLOURS["failed"], "wait, failed"),
          ("hold", "hold", HOLD_FILL, "hold"),
          ("spin", "rect", SPIN_COLOUR, "spinning on its flag"),
          ("print", "rect", PRINT_COLOUR, "printed line"),
          ("open", "open", "white", "not ended in the trace"),
          ("handoff", "handoff", MARKS["SetEvent"][0], "set, to the wait it ended")]
LEGEND += [(kind, kind, None, MARKS[kind][2]) for kind in MARKS]


def legend(top, used, out):
    x, y = LABEL_WIDTH, top
    for key, shape, colour, text in LEGEND:
        if key not in used:
            continue
        width = 36 + 7.0 * len(text)
        if x + width > WIDTH - RIGHT_MARGIN:
            x, y = LABEL_WIDTH, y + ROW_HEIGHT
        if shape == "hold":
            out.append(element("rect", x=x, y=y + 3, width=18, height=ROW_HEIGHT - 6, fill=colour,
                               stroke=HOLD_EDGE))
        elif shape == "open":
            out.append(element("rect", x=x, y=y + 9, width=18, height=ROW_HEIGHT - 18, fill=colour,
                               stroke="#555", stroke_dasharray="4 2"))
        elif shape == "rect":
            out.append(element("rect", x=x, y=y + 9, width=18, height=ROW_HEIGHT - 18, fill=colour))
        elif shape == "handoff":
            out.append(element("line", x1=x, y1=y + 8, x2=x + 18, y2=y + ROW_HEIGHT - 8,
                               stroke=colour, stroke_width=1.2))
        else:
            out.append(mark(shape, x + 9, y, None))
        out.append(element("text", text, x=x + 24, y=y + ROW_HEIGHT / 2 + 4, font_size=12,
                           fill="#222"))
        x += width
    return y + ROW_HEIGHT


def prints_window(events, first=None):
    """The part of the run from printed line `first` (counted from 1; None for
    the first line of the last thread to start printing, when every thread
    runs) to the last printed line, with a little room either side, as
    --window's two numbers."""
    everything = trace_events.spans(events)
    prints = [span for span in everything if span.cat == "print" and span.end is not None]
    if not prints:
        raise SystemExit("the trace holds no printed lines")
    if first is None:
        firsts = {}
        for span in prints:
            firsts.setdefault((span.pid, span.tid), span.start)
        start = max(firsts.values())
    elif 1 <= first <= len(prints):
        start = prints[first - 1].start
    else:
        raise SystemExit("--prints %d: the trace holds %d printed lines" % (first, len(prints)))
    origin = min(span.start for span in everything)
    end = max(span.end for span in prints)
    room = (end - start) * 0.03
    return (start - room - origin) / 1000, (end + room - origin) / 1000


def spins(timeline):
    """For a program whose threads spin between their turns (event_lock_demo):
    the time from each printed line's end to the thread's next wait, which it
    spends re-reading its flag until its turn comes."""
    found = []
    by_thread = {}
    for span in timeline.spans:
        if span.cat in ("print", "wait") and span.end is not None:
            by_thread.setdefault((span.pid, span.tid), []).append(span)
    for spans_of_thread in by_thread.values():
        for before, after in zip(spans_of_thread, spans_of_thread[1:]):
            if before.cat == "print" and after.cat == "wait" and after.start > before.end:
                spin = trace_events.Span({"pid": before.pid, "tid": before.tid, "cat": "spin",
                                          "name": "spinning until its turn", "ts": before.end})
                spin.end = after.start
                found.append(spin)
    return found


def handoffs(timeline, rows, out, used):
    """A line from each SetEvent to the end of the wait it released on another thread."""
    waits = [span for span in timeline.spans
             if span.cat == "wait" and span.end is not None and "object" in span.args]
    for event in timeline.instants:
        target = event.get("args", {}).get("object")
        if not event.get("name", "").startswith("SetEvent") or target is None:
            continue
        released = [span for span in waits if span.args["object"] == target
                    and span.start <= event["ts"] <= span.end
                    and (span.pid, span.tid) != (event["pid"], event["tid"])]
        source = rows.get((event["pid"], event["tid"]))
        for span in released:
            if source is None or (span.pid, span.tid) not in rows:
                continue
            if not (timeline.shows(event["ts"], event["ts"]) and timeline.shows(span.end, span.end)):
                continue
            used.add("handoff")
            out.append(element("line", x1="%.2f" % timeline.x(event["ts"]), y1=source + 8,
                               x2="%.2f" % timeline.x(span.end),
                               y2=rows[(span.pid, span.tid)] + ROW_HEIGHT / 2,
                               stroke=MARKS["SetEvent"][0], stroke_width=1, stroke_opacity=0.7))


def render(events, title, window=None, spinning=False):
    timeline = Timeline(events, window)
    body = []
    labels = {}
    used = set()
    top = TITLE_HEIGHT + AXIS_HEIGHT
    rows = {}
    shaded = False
    for pid, name, threads in timeline.processes:
        height = PROCESS_HEIGHT + ROW_HEIGHT * len(threads)
        shaded = not shaded
        if shaded:
            body.append(element("rect", x=0, y=top, width=WIDTH, height=height, fill="#f7f7f7"))
        body.append(element("text", "%s  (pid %d)" % (name, pid), x=8, y=top + 15, font_size=12,
                            font_weight="bold", fill="#222"))
        top += PROCESS_HEIGHT
        for tid, thread in threads:
            rows[(pid, tid)] = top
            body.append(element("text", thread, x=22, y=top + ROW_HEIGHT / 2 + 4, font_size=12,
                                fill="#333"))
            body.append(element("line", x1=LABEL_WIDTH, y1=top + ROW_HEIGHT / 2,
                                x2=LABEL_WIDTH + PLOT_WIDTH, y2=top + ROW_HEIGHT / 2,
                                stroke="#d8d8d8"))
            top += ROW_HEIGHT
    grid = []
    axis(timeline, TITLE_HEIGHT + AXIS_HEIGHT - 4, top, grid)
    # Holds under waits under printed lines, marks on top.
    order = {"hold": 0, "spin": 1, "wait": 1, "print": 2}
    drawn = timeline.spans + (spins(timeline) if spinning else [])
    for span in sorted(drawn, key=lambda span: (order.get(span.cat, 3), span.start)):
        if (span.pid, span.tid) in rows:
            draw_span(timeline, span, rows[(span.pid, span.tid)], body, labels, used)
    handoffs(timeline, rows, body, used)
    for event in timeline.instants:
        row = rows.get((event["pid"], event["tid"]))
        if row is not None:
            draw_instant(timeline, event, row, body, used)
    bottom = legend(top + 14, used, body)
    height = bottom + 10
    head = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" %s>'
            % (WIDTH, height, WIDTH, height, FONT),
            element("rect", x=0, y=0, width=WIDTH, height=height, fill="white"),
            element("text", title, x=8, y=22, font_size=15, font_weight="bold", fill="#111")]
    return "\n".join(head + grid + body + ["</svg>"]) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace", help="a trace file, or a directory of them")
    parser.add_argument("-o", "--output", help="the SVG file (default: standard output)")
    parser.add_argument("--title", help="the picture's title (default: the input's name)")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--window", nargs=2, type=float, metavar=("FROM_MS", "TO_MS"),
                        help="draw only this part of the run, in ms from its first event")
    chosen.add_argument("--prints", nargs="?", type=int, default=False, const=None, metavar="LINE",
                        help="draw only the printed lines: from line LINE (from 1), or, without"
                             " LINE, from when every thread has printed, to the last line")
    parser.add_argument("--spin", action="store_true",
                        help="draw the time from each printed line to the thread's next wait as"
                             " spinning (event_lock_demo's workers re-read their flag meanwhile)")
    options = parser.parse_args()
    try:
        events = trace_events.load_any(options.trace)
    except (OSError, trace_events.NotATrace) as error:
        sys.exit("%s: %s: %s" % (os.path.basename(sys.argv[0]),
                                 trace_events.printable(options.trace),
                                 getattr(error, "strerror", None) or error))
    title = options.title or os.path.basename(os.path.normpath(options.trace))
    window = options.window
    if options.prints is not False:
        window = prints_window(events, options.prints)
    svg = render(events, title, window, options.spin)
    if options.output:
        with open(options.output, "w", encoding="utf-8") as file:
            file.write(svg)
    else:
        sys.stdout.write(svg)


if __name__ == "__main__":
    main()
