#!/usr/bin/python3
"""Sums up an event trace that stroke_passes.py wrote with VOXMARK_E2E_EVENT_TRACE=FILE: for each
heartbeat wait over 16 ms inside a measured span (between a "reset" line and the next "stats"
line), what its longest stretch began with.

    python3 bench/window/trace_waits.py FILE [--over 16] [--show]

A stretch runs from one moment the trace holds to the next (see the driver's Heartbeat): an
event the GUI thread delivered, the start of a dispatcher pass, or the dispatcher going to wait
for events. The stretches of a wait add up to it (one that began before the beat was posted
counts from the post; in traces that did not cut it, its length is cut here and its processor
time is an upper bound). The longest stretch of a wait begins with
- "an event": a paint, an input event, a timer, a queued call of the window's; the stretch holds
  its handling (and anything up to the next moment);
- "the beat": a beat of the heartbeat. When it is the previous beat, handled in microseconds,
  nothing else was delivered until the stretch ended, so the stretch holds no event's handling:
  the dispatcher's own work, the rest of an outer event that ran the beat in a nested loop, or
  time the thread's clock counted while the thread did not run (in traces without the
  dispatcher's moments it also holds the dispatcher's wait). When it is the wait's own beat,
  the stretch runs from the beat's delivery to the moment its handler reads the clocks, and a
  long one is time the thread did not run its code: waiting for a CPU, or time its clock
  counted while it did not run;
- "the dispatcher's wait": idle until the post, which wakes the thread; after it, the thread
  waiting for a CPU and the dispatcher's own work (timers, the display server's queued events)
  before the next delivery;
- "a dispatcher pass": the start of a pass, before it delivers the posted events;
- "short stretches": stretches under 0.3 ms, which the trace sums up without itemising, held
  more of the wait than the longest itemised one;
- "trace full": the trace dropped moments during the wait; its end is not itemised.
A wait still pending when the stats were read is written after the "stats" line and left out.
The dumped waits are those over the driver's VOXMARK_E2E_EVENT_TRACE_OVER_MS; --over only
chooses among them. --show prints each wait with its stretches.
"""
import argparse
import re

WAIT = re.compile(r"^wait ([\d.]+) ms, cpu ([\d.]+) ms")
ITEM = re.compile(r"^  \+?(-?[\d.]+) ([\d.]+) ms \(cpu ([\d.]+)\) (.*)$")
SHORT = re.compile(r"^  (\d+) stretches under 0\.3 ms: ([\d.]+) ms \(cpu ([\d.]+)\)$")


def waits(path, over):
    """The waits over `over` ms inside measured spans, each with its stretches."""
    inside, current = False, None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if current is not None and line.startswith("  "):
            item, short = ITEM.match(line), SHORT.match(line)
            if item:
                at, ms, cpu = float(item.group(1)), float(item.group(2)), float(item.group(3))
                if at < 0:  # an older trace: the stretch counted from before the post
                    ms, cpu = max(0.0, ms + at), min(cpu, max(0.0, ms + at))
                current["items"].append({"ms": ms, "cpu": cpu, "what": item.group(4)})
            elif short:
                current["short"] = (float(short.group(2)), float(short.group(3)))
            elif "trace was full" in line:
                current["full"] = True
            continue
        if current is not None:  # its list has ended
            yield current
            current = None
        m = WAIT.match(line)
        if line == "reset":
            inside = True
        elif line.startswith("stats"):
            inside = False
        elif m and inside and float(m.group(1)) > over:
            current = {"ms": float(m.group(1)), "cpu": float(m.group(2)), "items": [], "short": None,
                       "full": False}
    if current is not None:
        yield current


def kind(w):
    """What the wait's longest stretch began with, and that stretch (ms, cpu)."""
    longest = max(w["items"], key=lambda i: i["ms"]) if w["items"] else {"ms": 0.0, "cpu": 0.0, "what": ""}
    if w["full"]:
        return "trace full", longest
    if w["short"] and w["short"][0] > longest["ms"]:
        return "short stretches", {"ms": w["short"][0], "cpu": w["short"][1], "what": "stretches under 0.3 ms"}
    what = longest["what"]
    if what.endswith("(the beat)") or "(the beat) (began" in what:
        return "the beat", longest
    if what.startswith("the dispatcher's wait") or what.startswith("the dispatcher waits"):
        return "the dispatcher's wait", longest
    if what.startswith("a dispatcher pass") or what.startswith("the dispatcher wakes"):
        return "a dispatcher pass", longest
    return "an event", longest


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trace")
    ap.add_argument("--over", type=float, default=16)
    ap.add_argument("--show", action="store_true")
    args = ap.parse_args()
    kinds = {}
    for w in waits(args.trace, args.over):
        k, longest = kind(w)
        kinds.setdefault(k, []).append((w, longest))
        if args.show:
            print("wait %.1f ms, cpu %.1f ms; longest stretch after %s" % (w["ms"], w["cpu"], k))
            for i in w["items"]:
                print("  %.2f ms (cpu %.2f) %s" % (i["ms"], i["cpu"], i["what"]))
            if w["short"]:
                print("  stretches under 0.3 ms: %.2f ms (cpu %.2f)" % w["short"])
    print("waits over %g ms in measured spans, by what their longest stretch began with:" % args.over)
    if not kinds:
        print("- none")
    for k, ws in kinds.items():
        ws.sort(key=lambda x: x[0]["ms"])
        print("- %s: %d; waits %s ms; their longest stretches %s ms, of which processor time %s ms" % (
            k, len(ws), " ".join("%.1f" % w["ms"] for w, _ in ws), " ".join("%.1f" % i["ms"] for _, i in ws),
            " ".join("%.1f" % i["cpu"] for _, i in ws)))


if __name__ == "__main__":
    main()
