#!/usr/bin/python3
"""How long each kind of stroke holds the event loop of the real zolvix window (the Voxmark
plugin, its 3-D view shown), as a distribution over many strokes. Sibling of desk_e2e.py: the
same driver extension runs the window and input goes through the X server (xdotool).

    LIBGL_ALWAYS_SOFTWARE=1 taskset -c 0,1 xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 \\
        bench/window/stroke_passes.py --build build --shape 500x1024x500:u16 \\
        [--sessions 50] [--strokes 50] [--settle 0.6] [--busy] [--kernel-aside | --isolate]

The CPUs the run is given (taskset before xvfb-run, so that Xvfb has them too) are the
window's; on a machine with more, the driver moves itself, and the xdotool it starts, to one
of the others and the X ping to another, so that neither the input tool nor the meter takes a
core from the window it measures.

For each stroke the figure is the longest GUI-thread stall from the press until
--settle seconds after the release (what the stroke set off, the 3-D view's copy of the
frames and the measurement table's refresh included). The kinds:

- first B-scan stroke of a session: one per session (--sessions sessions, each loading the cube
  afresh in a new process);
- first B-scan stroke after a map is added ("Add..." then a stroke on the new, empty map);
- first B-scan stroke after a map is switched (a click on another row of the map list);
- later B-scan strokes (on the frame already painted);
- en-face strokes, the first of a session and later ones;
- no input: the same span with nothing sent (one per session, and --strokes in the first), the
  floor that the machine's load alone puts under every figure.

Two meters give the figure, both every 5 ms: inside the process, the driver's heartbeat (the
longest time a call queued to the GUI thread waited to be handled: every kind of work the thread
does counts, timers included, which the dispatcher's awake/aboutToBlock passes leave out; a
wait is timed from a stamp just before the post, so after each size's tables the run gives the
longest time from a beat's stamp to its post's return, over all its spans and for each span
(stroke, arrival or no input) whose longest wait was over 16 ms: what of a wait may be the
meter's own delay); from
outside it, an X ping (xping.py: the longest time the window took to answer a _NET_WM_PING,
which the toolkit answers from its GUI thread; sent from a process of its own at a real-time
priority when allowed, so that the meter's own waits are not counted). The table gives, per kind, how many
strokes, the median, the 90th percentile and the maximum of their longest GUI-thread stalls in ms, and how many exceeded 16 ms, with
`uptime` before and after and the CPUs the run may use.

A fourth table gives, per stroke, the most processor time the GUI thread itself used while any
one beat waited (its thread clock at the beat's post and at its handling): the window's own work
in one stall. It may come from another wait than the longest one of the first table. The rest of
a stall the thread was not running: waiting for a CPU, or blocked (on the render thread, say).
On a virtual machine whose kernel reports no steal time (steal stays 0 in /proc/stat, as on the
machine these figures come from) the thread clock also runs while the host holds the virtual
CPU, and on a kernel without separate interrupt time (CONFIG_IRQ_TIME_ACCOUNTING off, as there)
while the guest's interrupt work runs on that CPU; there this column is an upper bound on the
window's own work.

The machine's floor (bench_window_floor, --floor-seconds before and after the sessions, on the
window's CPUs with the run's load and isolation in place): two threads, one on each of the
first two of those CPUs, passing a turn with 0.5 ms of work and a 2 ms pause, as the window and
the display server do. It samples the delays the machine, and the load beside it, put on a
short, light turn; a thread that uses more processor time, as the GUI thread does during a
stroke, can lose more to the load.

Each session's strokes begin once the 3-D view has drawn the loaded volume, which the run
sees by the view's debug lines in the log; those lines are turned off before the first stroke,
as each is a line the GUI thread appends to the log panel.

For diagnostics, VOXMARK_E2E_EVENT_TRACE=FILE has the driver append to FILE, for each heartbeat
wait over VOXMARK_E2E_EVENT_TRACE_OVER_MS (16 unless set), the stretches of the GUI thread during
it: each from one delivered event (or the dispatcher's waking or going to wait) to the next,
with its receiver and processor time; and "reset"/"stats" lines where the measured spans begin
and end (bench/window/trace_waits.py sums them up). A stretch holds everything until the next
event: the rest of an outer event after a nested one, the dispatcher's own work. Tracing costs
the GUI thread a little per event and a file write per long wait, so a traced run's figures
are not quite those of an untraced one.
"""
import argparse
import json
import math
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import e2e_host  # noqa: E402
import numpy as np  # noqa: E402
from desk_e2e import cube, find  # noqa: E402
from xping import XPingProcess  # noqa: E402


class PLACES:
    """Where each part of the run goes: the window (and Xvfb, which xvfb-run started on the
    CPUs the run was given) on `window`; the X ping on `ping`; this driver and the xdotool it
    runs on `driver`. The driver starts a process per input event, several per stroke, which
    on the window's own cores took about a tenth of a core from the window it measures."""
    window = None
    ping = None
    driver = None


def place_parts():
    PLACES.window = sorted(os.sched_getaffinity(0))
    others = sorted(set(range(os.cpu_count() or 1)) - set(PLACES.window))
    if others:
        PLACES.ping = others[-1]
        PLACES.driver = others[-2] if len(others) > 1 else others[-1]
        e2e_host.ARGS.window_cpus = set(PLACES.window)
        os.sched_setaffinity(0, {PLACES.driver})


# Kernel threads that reclaim, compact or monitor memory: unbound, they run where the scheduler
# finds room, in slices of several ms (this machine's memory monitor, kdamond, took 8 ms at a
# time on the window's cores while a build ran beside them).
KERNEL_ASIDE = ("kdamond", "kswapd", "khugepaged", "kcompactd")


# The signals that end a run: held back while tasks are moved or put back, so that neither is cut
# off half-way with tasks left off the window's CPUs.
ENDING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

# --isolate writes what it moved, one `taskset` line each, for a run that is killed outright, to
# a file of its own in the temporary folder (created anew, never one found there), named in the
# output; a run that ends otherwise puts everything back itself and removes the file.
RESTORE_PREFIX = "stroke_passes-restore-"


def task_stat(pid, tid):
    """(name, flags, start time in clock ticks since boot) of a thread, from /proc."""
    with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[6]), int(fields[19])


def tasks_aside(window, moved, only=KERNEL_ASIDE):
    """Moves tasks off the window's CPUs, as a benchmark isolates the cores it measures: the
    kernel's memory housekeeping threads of `only`, or with `only` None every thread of the
    machine (as far as this PID namespace shows) whose CPUs include the window's and others.
    What stays on the window's CPUs: tasks pinned to them alone (Xvfb, the kernel's per-CPU
    threads), kernel threads that refuse to move (the unbound workqueue workers), interrupts,
    and tasks started during the run by a parent that did not move. Tasks that a moved parent
    starts during the run inherit its reduced set and are not put back. Run it before the
    window starts: a window already open would lose its threads that may run anywhere.

    Appends (pid, tid, name, start time, old CPUs) to `moved` as each goes, so that whatever ends the
    run puts back all that moved; returns how many refused. The ending signals wait until it
    is done."""
    me = os.getpid()
    refused = 0
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == me:
                continue
            try:
                tids = os.listdir("/proc/%s/task" % pid)
            except OSError:
                continue
            for tid in tids:
                try:
                    name, flags, start = task_stat(pid, tid)
                    if only is not None and (not flags & 0x00200000 or not name.startswith(only)):  # PF_KTHREAD
                        continue
                    old = os.sched_getaffinity(int(tid))
                    if not old & set(window) or not old - set(window):
                        continue
                    moved.append((int(pid), int(tid), name, start, old))
                    try:
                        os.sched_setaffinity(int(tid), old - set(window))
                    except OSError:
                        moved.pop()
                        refused += 1
                        continue
                    if only is not None:
                        print("  moved %s; back with: taskset -pc %s %s" % (
                            name, ",".join(map(str, sorted(old))), tid), flush=True)
                except (OSError, ValueError):
                    continue
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
    return refused


def tasks_back(moved):
    """Puts back what tasks_aside moved: a thread only while it is the same one (its start time
    unchanged), not another that has since been given its id."""
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        for pid, tid, _, start, old in moved:
            try:
                if task_stat(pid, tid)[2] == start:
                    os.sched_setaffinity(tid, old)
            except (OSError, ValueError):
                pass
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


SPANS = []  # seconds from each stroke's press to the end of its settle

FRAME_LINE = "3D frame drawn"  # the 3-D view's debug line for each frame it draws
FRAME_RULE = "zolvix_ext_voxmark.VtkView.debug"


def frame_lines(h, on):
    if h.call("logging_rules", rules=FRAME_RULE + "=" + ("true" if on else "false"),
              category=FRAME_RULE.rpartition(".")[0])["debug"] != on:
        raise SystemExit("the 3-D view's frame lines could not be turned %s (QT_LOGGING_RULES or "
                         "QT_LOGGING_CONF set?)" % ("on" if on else "off"))


class Session:
    def __init__(self, workdir, path, settle, wait_3d=True):
        self.settle = settle
        self.h = h = e2e_host.Host(workdir)
        h.wait(**{"class": "QPushButton", "text": "Load Data...", "title": "Zolvix"})
        if wait_3d:  # the frame lines, until the 3-D view has drawn the volume
            frame_lines(h, True)
        h.click("Load Data...")
        h.choose_file(path)
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"}, timeout=600)
        time.sleep(2 * settle)  # the load's own follow-ups (3-D view, counts) are not a stroke's
        if wait_3d:
            # The load's last follow-up is the 3-D view's first frames, which make and fill the
            # label texture on the render thread (about 2.4 s at 1000x1024x500 on two cores): the
            # strokes begin once it has drawn and drawn nothing more for a second, as a user
            # begins once the volume is on screen.
            e2e_host.wait_until(lambda: h.log_count(FRAME_LINE) > 0, "the 3-D view's first frame", timeout=600)
            seen, since = h.log_count(FRAME_LINE), time.monotonic()
            while time.monotonic() - since < 1.0:
                time.sleep(0.1)
                n = h.log_count(FRAME_LINE)
                if n != seen:
                    seen, since = n, time.monotonic()
            # Each line is a message the GUI thread appends to the log panel: none while measured.
            frame_lines(h, False)
        bx, by = h.center(h.find(**{"class": "QAbstractButton", "text": "Brush"}))
        h.xdo("mousemove", "--sync", int(bx), int(by))
        h.xdo("click", 1)
        time.sleep(settle)
        items = [i for i in h.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        self.bscan = h.center(sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0])
        self.enface = h.center([i for i in items if "PixmarkPlot" in i["owners"]][0])
        self.k = 0
        self.maps = 1
        # The meter runs beside the window's CPUs when the machine has others (see XPingProcess).
        self.ping = XPingProcess(h.proc.pid, cpus={PLACES.ping} if PLACES.ping is not None else None)
        self.ping.start()

    def stroke(self, where, dy=0):
        """A short stroke (press, four moves, release). Returns the longest GUI-thread stall of the
        pointer's arrival over the canvas before the press (a B-scan canvas reads the frame's
        intensities then) and the longest stall the stroke caused, in ms, by the heartbeat inside
        the process and by the X ping from outside it."""
        h = self.h
        cx, cy = where
        self.k += 1
        y = cy + dy + (self.k % 9) * 3 - 12
        # The pointer arrives as a hand's does, before the button goes down (never onto the spot
        # it is at: xdotool's --sync would wait for a move that never comes).
        h.call("loop_reset")
        h.xdo("mousemove", "--sync", int(cx - 33), int(y + 1))
        time.sleep(0.05)
        arrival = note_beat(h.call("loop_stats")["heartbeat"])["max_ms"]
        h.call("loop_reset")
        self.ping.reset()
        t0 = time.monotonic()
        h.stroke([(cx - 30 + 15 * j, y) for j in range(5)])
        time.sleep(self.settle)
        SPANS.append(time.monotonic() - t0)
        beat = note_beat(h.call("loop_stats")["heartbeat"])
        return arrival, beat["max_ms"], self.ping.max_ms(), beat["cpu_max_ms"]

    def idle(self):
        """The same two meters over a stroke's span (the median of those measured so far) with
        no input at all, after a settle of its own: what the machine's load alone does to the
        window and to the X ping, the floor under every stroke's figure. No arrival figure."""
        time.sleep(self.settle)
        self.h.call("loop_reset")
        self.ping.reset()
        time.sleep(float(np.median(SPANS)) if SPANS else 0.25 + self.settle)
        beat = note_beat(self.h.call("loop_stats")["heartbeat"])
        return None, beat["max_ms"], self.ping.max_ms(), beat["cpu_max_ms"]

    def add_map(self):
        h = self.h
        self.maps += 1
        h.click("Add...")
        h.call("input", text="map%d" % self.maps)
        e2e_host.wait_until(lambda: len(h.find(name="treeWidget_maps").get("items", [])) >= self.maps, "the new map")
        time.sleep(self.settle)

    def switch_map(self, row):
        h = self.h
        tree = h.wait(**{"name": "treeWidget_maps", "nonempty": True})
        x, y = tree["row_centres"][row]
        h.xdo("mousemove", "--sync", x, y)
        h.xdo("click", 1)
        time.sleep(self.settle)

    def close(self):
        self.ping.stop()
        self.h.close(answers=("Discard",))


# Per size: the heartbeat's longest time from a beat's stamp to its post's return over all
# spans (any wait of a span may be counted up to its span's figure too long), and the figure of
# each span whose longest wait was over 16 ms.
BEAT = {"post_late_max_ms": 0.0, "long": []}


def note_beat(beat):
    late = beat["post_late_max_ms"]
    BEAT["post_late_max_ms"] = max(BEAT["post_late_max_ms"], late)
    if beat["max_ms"] > 16:
        BEAT["long"].append((beat["max_ms"], late))
    return beat


def summary(name, values):
    a = np.array(values, dtype=float)
    if a.size == 0:
        return "| %s | 0 | | | | |" % name
    return "| %s | %d | %.1f | %.1f | %.1f | %d |" % (
        name, a.size, np.median(a), np.percentile(a, 90), a.max(), int((a > 16.0).sum()))


def run_shape(args, spec):
    dims, _, dt = spec.partition(":")
    frames, rows, cols = (int(v) for v in dims.split("x"))
    dtype = np.uint16 if dt == "u16" else np.uint8
    names = ("no input, at a session's start", "no input, between strokes", "first B-scan stroke of a session", "B-scan stroke after a map is added",
             "B-scan stroke after a map is switched", "later B-scan strokes",
             "first en-face stroke of a session", "later en-face strokes")
    strokes = {k: [] for k in names}
    arrivals = {k: [] for k in names}
    pings = {k: [] for k in names}
    cpus = {k: [] for k in names}

    class Kinds:
        """kinds[name].append((arrival, stroke, ping, cpu)) files the four figures of one stroke."""

        def __getitem__(self, name):
            class Into:
                def append(self, pair):
                    if pair[0] is not None:
                        arrivals[name].append(pair[0])
                    strokes[name].append(pair[1])
                    pings[name].append(pair[2])
                    cpus[name].append(pair[3])
            return Into()

    kinds = Kinds()
    with tempfile.TemporaryDirectory(prefix="voxmark-strokes-") as data:
        path = os.path.join(data, "cube.tif")
        e2e_host.write_tiff_stack(path, cube(frames, rows, cols, dtype))
        for s in range(args.sessions):
            with tempfile.TemporaryDirectory(prefix="voxmark-strokes-") as workdir:
                desk = Session(workdir, path, args.settle, wait_3d=not args.no_wait_3d)
                if s == 0:
                    print("  the X ping runs in a process of its own: priority %s" % desk.ping.priority, flush=True)
                try:
                    kinds["no input, at a session's start"].append(desk.idle())
                    # Both panels' first strokes are counted in every session; every other
                    # session begins on the en-face panel, so each kind is the very first
                    # stroke of half the sessions.
                    if s % 2:
                        kinds["first en-face stroke of a session"].append(desk.stroke(desk.enface))
                    kinds["first B-scan stroke of a session"].append(desk.stroke(desk.bscan))
                    if s % 2 == 0:
                        kinds["first en-face stroke of a session"].append(desk.stroke(desk.enface))
                    if s == 0:
                        for _ in range(args.strokes):
                            kinds["later B-scan strokes"].append(desk.stroke(desk.bscan))
                        # En-face strokes wait for their write-back; later ones are timed the same.
                        for _ in range(args.strokes):
                            kinds["later en-face strokes"].append(desk.stroke(desk.enface, dy=6))
                        for _ in range(args.strokes):
                            kinds["no input, between strokes"].append(desk.idle())
                        for _ in range(args.strokes):
                            desk.add_map()
                            kinds["B-scan stroke after a map is added"].append(desk.stroke(desk.bscan))
                        for j in range(args.strokes):
                            desk.switch_map(j % 2)
                            kinds["B-scan stroke after a map is switched"].append(desk.stroke(desk.bscan))
                finally:
                    desk.close()
            print("  session %d of %d done (%s)" % (s + 1, args.sessions, uptime()), flush=True)
    return strokes, arrivals, pings, cpus


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--shape", action="append", help="FRAMESxROWSxCOLS:u8|u16 (repeatable)")
    ap.add_argument("--sessions", type=int, default=50, help="sessions (each a first stroke of its own)")
    ap.add_argument("--strokes", type=int, default=50, help="strokes of each later kind")
    ap.add_argument("--settle", type=float, default=0.6, help="seconds after each release that count")
    ap.add_argument("--busy", action="store_true",
                    help="keep every CPU the run may use busy: one endless loop pinned to each, at the "
                         "window's own priority, both in one session of their own, for the whole run")
    aside = ap.add_mutually_exclusive_group()
    aside.add_argument("--kernel-aside", action="store_true",
                       help="move the kernel's memory housekeeping threads (%s) off the window's CPUs for "
                            "the run and back after it" % ", ".join(KERNEL_ASIDE))
    aside.add_argument("--isolate", action="store_true",
                       help="move every other thread that may also run elsewhere (kernel threads and other "
                            "programs alike) off the window's CPUs for the run and back after it, so that "
                            "only the window, Xvfb and what cannot move (per-CPU kernel threads, unbound "
                            "workqueue workers, interrupts) run there while the other cores are busy; "
                            "children that a moved task starts during the run keep the reduced set. What "
                            "moved is also written to a new %s*.sh file in %s, named in the output, for a "
                            "run that is killed outright" % (RESTORE_PREFIX, tempfile.gettempdir()))
    ap.add_argument("--floor-seconds", type=float, default=30,
                    help="seconds of the machine's floor before and after the sessions, on the window's CPUs "
                         "under the same load (bench_window_floor: two threads passing a turn with 0.5 ms of "
                         "work, as the window and the display server do); 0 leaves it out")
    ap.add_argument("--no-wait-3d", action="store_true",
                    help="begin the strokes 1.8 s after the load, while the 3-D view may still be drawing "
                         "its first frames (by default they wait until it has drawn them)")
    args = ap.parse_args()
    os.environ["QT_NO_GLIB"] = "1"  # the driver's loop meter needs the plain Unix dispatcher
    if not os.environ.get("DISPLAY"):
        sys.exit("stroke_passes.py needs an X server; run it under xvfb-run")
    args.build = os.path.abspath(args.build)
    e2e_host.ARGS.zolvix = os.path.join(args.build, "bin", "zolvix")
    e2e_host.ARGS.plugin = find(args.build, "zolvix_ext_voxmark.so")
    e2e_host.ARGS.driver = find(args.build, "zolvix_e2e_driver.so")
    if not (math.isfinite(args.floor_seconds) and args.floor_seconds >= 0):
        sys.exit("--floor-seconds takes a finite number of seconds, 0 or more")
    if args.floor_seconds > 0:
        args.floor_probe = find(args.build, "bench_window_floor")
    # The window runs in a folder of its own that goes with its session.
    if os.environ.get("VOXMARK_E2E_EVENT_TRACE"):
        os.environ["VOXMARK_E2E_EVENT_TRACE"] = os.path.abspath(os.environ["VOXMARK_E2E_EVENT_TRACE"])
        open(os.environ["VOXMARK_E2E_EVENT_TRACE"], "w").close()  # this run's alone
    place_parts()
    cpus = PLACES.window
    print("build: %s" % args.build)
    print("uptime before: %s" % uptime())
    print("CPUs: %d (%s); GL: LIBGL_ALWAYS_SOFTWARE=%s; strokes begin %s" % (
        len(cpus), ",".join(map(str, cpus)), os.environ.get("LIBGL_ALWAYS_SOFTWARE", ""),
        "1.8 s after the load" if args.no_wait_3d else "once the 3-D view has drawn the loaded volume"), flush=True)
    # A hangup or a termination ends the run as Ctrl-C does: the busy loops stop and the moved
    # threads go back to their CPUs.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
    hogs, moved, restore = None, [], None
    try:
        if args.busy:
            # Both loops in one session of their own, as a job started from another terminal
            # runs: the kernel shares the CPUs between that session and the window's.
            hogs = subprocess.Popen(
                ["sh", "-c", " ".join("taskset -c %d sh -c 'while :; do :; done' &" % c for c in cpus) + " wait"],
                start_new_session=True)
            print("beside the window: one busy loop on each of CPUs %s, both in one session of their own"
                  % ",".join(map(str, cpus)), flush=True)
        if PLACES.driver is not None:
            print("the driver and its xdotool run on CPU %d, the X ping on CPU %d" % (PLACES.driver, PLACES.ping),
                  flush=True)
        if args.isolate:
            refused = tasks_aside(cpus, moved, only=None)
            fd, restore = tempfile.mkstemp(prefix=RESTORE_PREFIX, suffix=".sh")
            with os.fdopen(fd, "w") as f:
                f.write("# Puts back what stroke_passes.py --isolate moved; a thread id may since have gone to another task.\n")
                f.writelines("taskset -pc %s %d  # %s\n" % (
                    ",".join(map(str, sorted(old))), tid, "".join(c if c.isprintable() else "?" for c in name))
                    for _, tid, name, _, old in moved)
            names = sorted({name for _, _, name, _, _ in moved})
            print("moved off the window's CPUs for the run: %d threads (%s); %d refused; back with: sh %s" % (
                len(moved), ", ".join(names), refused, shlex.quote(restore)), flush=True)
        elif args.kernel_aside:
            tasks_aside(cpus, moved)
            print("kernel memory threads moved off the window's CPUs for the run: %s" % (
                ", ".join(sorted({name for _, _, name, _, _ in moved})) or "none could be"), flush=True)
        if args.floor_seconds > 0:
            floor(args, cpus, "before the sessions")
        run_all(args)
        if args.floor_seconds > 0:
            floor(args, cpus, "after the sessions")
    finally:
        # The busy loops stop first: a restore cut short must not leave them on the window's CPUs.
        if hogs is not None:
            os.killpg(hogs.pid, signal.SIGKILL)
            hogs.wait()
        tasks_back(moved)
        # Everything is back: the script would now only pin threads that have since taken the ids.
        if restore is not None:
            os.unlink(restore)
    print("uptime after: %s" % uptime())


def floor(args, cpus, when):
    """What the machine does to a short, light turn of work on the window's CPUs, with the rest of
    the run's conditions (the load beside it, the isolation) in place. Printed as one line."""
    run = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), args.floor_probe,
                          "--seconds", str(args.floor_seconds)], capture_output=True, text=True,
                         timeout=args.floor_seconds + 60)
    if run.returncode != 0:
        print("machine floor %s: not measured (%s)" % (when, run.stderr.strip() or "exit %d" % run.returncode),
              flush=True)
        return
    f = json.loads(run.stdout)
    print("machine floor %s (%s): %d turns of two threads passing a turn with %.1f ms of work, on CPUs %s: "
          "median %.2f ms, p90 %.2f ms, max %.2f ms; %d over 5 ms, %d over 16 ms; processor time the "
          "measuring thread was counted in the longest turn: %.2f ms, for %.2f ms of its own work" % (
              when, uptime(), f["turns"], f["work_ms"], ",".join(map(str, cpus[:2])), f["median_ms"], f["p90_ms"],
              f["max_ms"], f["over_5"], f["over_16"], f["cpu_of_max_ms"], f["work_ms"] / 2), flush=True)


def run_all(args):
    for spec in args.shape or ["500x1024x500:u16"]:
        BEAT.update(post_late_max_ms=0.0, long=[])
        strokes, arrivals, pings, cpus = run_shape(args, spec)
        for what, table in (
                ("longest GUI-thread stall per stroke, press to settle after the release, ms, by the "
                 "heartbeat inside the process", strokes),
                ("longest GUI-thread stall per stroke, press to settle after the release, ms, by an X ping "
                 "every 5 ms from outside the process", pings),
                ("longest GUI-thread stall of the pointer's arrival before each press, ms, by the heartbeat "
                 "inside the process", arrivals),
                ("most processor time the GUI thread used while one heartbeat waited, press to settle after "
                 "the release, ms (the window's own work in one stall; the rest of a stall it was not "
                 "running: waiting for a CPU, or blocked)", cpus)):
            print("\n%s, 3-D view shown; %s\n" % (spec, what))
            print("| kind of stroke | strokes | median ms | p90 ms | max ms | strokes over 16 ms |")
            print("|---|---|---|---|---|---|")
            for name, values in table.items():
                print(summary(name, values))
            print(flush=True)
        print("%s: the heartbeat's longest time from a beat's stamp to its post's return: %.2f ms over all "
              "spans; in the spans whose longest wait was over 16 ms (that wait, the span's longest stamp to "
              "return): %s" % (
                  spec, BEAT["post_late_max_ms"],
                  ", ".join("(%.1f ms, %.2f ms)" % w for w in BEAT["long"]) or "none"), flush=True)


if __name__ == "__main__":
    main()
