#!/usr/bin/python3
"""The desk as a user meets it: drives the real zolvix window (the Voxmark plugin, with its 3-D
view shown) under an X server and records, for each thing the user does, how long the GUI thread
was held and the process's resident memory, after the step and at its peak. The test-only driver
extension of the end-to-end suite runs the window; input goes through the X server (xdotool),
as a hand's does.

    xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 bench/window/desk_e2e.py \\
        --build build [--shape 128x1024x512:u8] [--shape 500x1024x500:u16] [--settle 6] \\
        [--with-map] [--smaps]

The GUI thread's stalls come from the driver's heartbeat: a side thread posts a call to the GUI
thread every 5 ms (one at a time) and times how long it waits to be handled, as a user's input
would wait; the longest wait, its median and 95th percentile and how many waits passed 16 and
50 ms are given, with the longest gap between a beat being handled and the next being posted (5 ms
by design, more when the machine is so loaded that the side thread waits for a CPU): a stall can
show shorter than it was by up to that gap. It sees every kind of work (events, timers, socket notifiers, window-system
input). The loop passes (from the dispatcher's awake to its aboutToBlock) are given too: the plain
Unix dispatcher runs timers and input outside them, so they miss work done there, and a pass
runs on over loop turns that find work already waiting, so it can also span time in which the
thread was free to answer.

Each step is followed by --settle seconds in which everything it started (the coalesced 3-D
update, the refined and the full-quality frames) has its turn; the figures cover the step and
its settling. The table goes to standard output with `uptime` before and after and the CPUs the
run may use (run it under `taskset -c 0-1` for two cores): the figures depend on both. Each
shape ends with a line on adding a label map: its longest stall and what it added to the RSS.
"""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e_host  # noqa: E402
import numpy as np  # noqa: E402


def find(build, name):
    for root, _, files in os.walk(build):
        if name in files:
            return os.path.join(root, name)
    sys.exit("%s not found under %s: build first" % (name, build))


def rss_mib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def rollup_mib(pid):
    """RSS split as /proc/PID/smaps_rollup gives it: anonymous memory and the rest (files, shared)."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as fh:
        for line in fh:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1]) / 1024.0
    return out


def reset_peak(pid):
    """Starts the process's peak RSS (VmHWM) afresh at its RSS now."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def cube(frames, rows, cols, dtype):
    """An OCT-like cube: bright layers over noise, cheap to make at any size."""
    rng = np.random.default_rng(7)
    top = np.iinfo(dtype).max
    row_profile = (np.abs(np.sin(np.linspace(0, 6, rows))) * 0.6 * top).astype(np.float32)
    frame = row_profile[:, None] + rng.integers(0, max(2, top // 8), size=(rows, cols)).astype(np.float32)
    frame = np.clip(frame, 0, top).astype(dtype)
    return np.broadcast_to(frame, (frames, rows, cols))


class Desk:
    def __init__(self, args, workdir):
        self.args = args
        self.host = e2e_host.Host(workdir)
        self.host.wait(**{"class": "QPushButton", "text": "Load Data...", "title": "Zolvix"})
        self.rows = []

    def view3d(self):
        """The 3-D view's picture widget, if the window has one."""
        for cls in ("voxmark::VtkImageView", "voxmark::VtkOpenGLView"):
            found = self.host.find(**{"class": cls})
            if found.get("found"):
                return found
        return None

    def measure(self, what, act):
        h = self.host
        before = self.view3d()
        h.call("loop_reset")
        peak_known = reset_peak(h.proc.pid)
        t0 = time.monotonic()
        act()
        took = time.monotonic() - t0
        time.sleep(self.args.settle)
        s = h.call("loop_stats")
        after = self.view3d()
        peak = rss_mib(h.proc.pid, "VmHWM") if peak_known else float("nan")
        self.rows.append((what, took, s, rss_mib(h.proc.pid), peak))
        b = s["heartbeat"]
        print("%-28s %7.2f s  longest GUI-thread stall (heartbeat, ms) %8.1f  beat wait median %5.2f ms"
              "  p95 %7.1f ms  stalls >16 ms %4d  >50 ms %3d  longest beat posting gap %5.1f ms"
              "  |  loop passes (awake to aboutToBlock) %5d  longest %8.1f ms  |  RSS %7.0f MiB  peak %7.0f MiB"
              % (what, took, b["max_ms"], b["median_ms"], b["p95_ms"], b["over_16"], b["over_50"],
                 b["post_gap_max_ms"], s["passes"], s["max_ms"], self.rows[-1][3], peak), flush=True)
        if self.args.smaps:
            r = rollup_mib(h.proc.pid)
            print("%-28s anonymous %7.0f MiB  files and shared %7.0f MiB" % (
                "", r.get("Anonymous", float("nan")), r.get("Rss", float("nan")) - r.get("Anonymous", 0.0)), flush=True)
        if self.args.paints and s.get("paints"):
            print("%-28s paints (class: events, kilopixels): %s" % ("", ", ".join(
                "%s: %d, %.0f" % (cls, v[0], v[1] / 1000.0)
                for cls, v in sorted(s["paints"].items(), key=lambda kv: -kv[1][1]))), flush=True)
        if self.args.log:  # the log's "%{time boot}" is on this clock
            print("%-28s began at %.3f, input ended at %.3f (monotonic clock)" % ("", t0, t0 + took), flush=True)
        if before and after and after.get("frames", 0) > before.get("frames", 0) and "shown_at" in after:
            # The last frame of a step is its full-quality one (interactive, refined, full).
            print("%-28s 3-D: %d frames, the last shown %.2f s after the input" % (
                "", after["frames"] - before["frames"], after["shown_at"] - (t0 + took)), flush=True)
        if b.get("long"):
            print("%-28s GUI-thread stalls over 16 ms (heartbeat; start s: ms): %s" % ("", ", ".join(
                "%.2f: %.0f" % (at, ms) for at, ms in b["long"])), flush=True)
        if s.get("long"):
            print("%-28s loop passes over 16 ms (start s: ms): %s" % ("", ", ".join(
                "%.2f: %.0f" % (at, ms) for at, ms in s["long"])), flush=True)

    def canvases(self):
        """The B-scan image and the en-face image on screen, as the end-to-end suite finds them."""
        items = [i for i in self.host.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        bscan = sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0]
        enface = [i for i in items if "PixmarkPlot" in i["owners"]][0]
        return bscan, enface


def run_shape(args, shape, dtype_name, workdir):
    frames, rows, cols = shape
    dtype = np.uint8 if dtype_name == "u8" else np.uint16
    path = os.path.join(workdir, "cube.tif")
    e2e_host.write_tiff_stack(path, cube(frames, rows, cols, dtype))
    if args.with_map:
        # A layered label map as its companion file: two bands across every frame and column.
        band = np.zeros((rows, cols), np.uint8)
        band[rows * 3 // 10:rows * 4 // 10] = 1
        band[rows * 4 // 10:rows * 5 // 10] = 2
        e2e_host.write_tiff_stack(os.path.join(workdir, "cube_lmp.tiff"), np.broadcast_to(band, (frames, rows, cols)))
    desk = Desk(args, workdir)
    h = desk.host
    print("\n== %dx%dx%d %s (3-D view shown%s)" % (frames, rows, cols, dtype_name,
                                                   ", a layered map loaded with it" if args.with_map else ""), flush=True)

    def load():
        h.click("Load Data...")
        h.choose_file(path)
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"}, timeout=600)
    desk.measure("load", load)
    desk.measure("idle after load", lambda: None)

    # The brush is chosen with the mouse, as a hand does. The window's first click through the X
    # server activates it (every dock's title and view repaints): a step of its own, not part of
    # the first stroke.
    bx, by = h.center(h.find(**{"class": "QAbstractButton", "text": "Brush"}))

    def choose_brush():
        h.xdo("mousemove", "--sync", int(bx), int(by))
        h.xdo("click", 1)
    desk.measure("choose the brush (first click)", choose_brush)
    bscan, enface = desk.canvases()
    cx, cy = h.center(bscan)
    desk.measure("B-scan stroke", lambda: h.stroke([(cx - 30, cy), (cx + 30, cy)]))
    # The first stroke also sets up what the first label brings (its row of counts, the status
    # fields' room); the next ones show what a stroke costs from then on.
    for k in range(1, 4):
        desk.measure("B-scan stroke %d" % (k + 1), lambda k=k: h.stroke([(cx - 30, cy + 4 * k), (cx + 30, cy + 4 * k)]))
    desk.measure("B-scan drag (40 moves)",
                 lambda: h.stroke([(cx - 80 + 4 * k, cy + (k % 5)) for k in range(41)]))
    ex, ey = h.center(enface)
    desk.measure("en-face stroke", lambda: h.stroke([(ex - 20, ey), (ex + 20, ey + 2)]))
    desk.measure("undo", lambda: h.key("ctrl+z"))
    desk.measure("lighting change", lambda: h.call("set_current", target={"class": "QComboBox"}, text="Headlight"))
    view3d = h.find(**{"class": "voxmark::VtkImageView"})
    if not view3d.get("found"):
        view3d = h.find(**{"class": "voxmark::VtkOpenGLView"})
    if view3d.get("found"):
        vx, vy = h.center(view3d)
        # A drag of about 3 s, a move every 25 ms as a hand makes them; the frames shown in its
        # second half give the rate once the camera is moving (the first frames after a change of
        # quality also compile the software renderer's shaders).
        moves = [(vx - 80 + 1.6 * k, vy + 20 * math.sin(k / 12.0)) for k in range(101)]
        drawn = {}

        def rotate():
            h.xdo("mousemove", "--sync", *map(int, moves[0]))
            h.xdo("mousedown", 1)
            for k, (x, y) in enumerate(moves[1:], 1):
                if k == 50:
                    drawn["t"], drawn["f"] = time.monotonic(), h.find(**{"class": view3d["class"]}).get("frames", 0)
                h.xdo("mousemove", "--sync", int(x), int(y))
                time.sleep(0.025)
            drawn["t2"], drawn["f2"] = time.monotonic(), h.find(**{"class": view3d["class"]}).get("frames", 0)
            h.xdo("mouseup", 1)
        desk.measure("3-D rotation (3 s drag)", rotate)
        print("%-28s %.1f frames/s shown while the camera turns" % (
            "", (drawn["f2"] - drawn["f"]) / (drawn["t2"] - drawn["t"])), flush=True)

    def map_rows():
        return h.find(name="treeWidget_maps").get("items", [])

    def add_map():
        h.click("Add...")
        h.call("input", text="second")
        while len(map_rows()) < 2:
            time.sleep(0.01)
    rss_before_add = rss_mib(h.proc.pid)
    desk.measure("add a label map", add_map)
    added = desk.rows[-1]
    summary = "%dx%dx%d %s: longest GUI-thread stall (heartbeat) %.1f ms, longest loop pass %.1f ms, RSS %+.1f MiB" % (
        frames, rows, cols, dtype_name, added[2]["heartbeat"]["max_ms"], added[2]["max_ms"], added[3] - rss_before_add)
    tree = h.wait(**{"name": "treeWidget_maps", "nonempty": True})

    def click_row(i):
        x, y = tree["row_centres"][i]
        h.xdo("mousemove", "--sync", x, y)
        h.xdo("click", 1)
    desk.measure("switch to map 1", lambda: click_row(0))
    desk.measure("switch to map 2", lambda: click_row(1))
    # Another tab of the host hides the workbench and its 3-D view (the application hides it:
    # the view lets go of its picture's data); coming back builds it again.
    desk.measure("3-D view hidden (other tab)",
                 lambda: h.call("set_current", target={"class": "QTabWidget"}, text="E2E Driver"))
    desk.measure("3-D view shown again", lambda: h.call("set_current", target={"class": "QTabWidget"}, text="Voxmark"))
    h.close(answers=("Discard",))
    if args.log:
        shutil.copyfile(h.log_path, "%s.%dx%dx%d-%s" % (args.log, frames, rows, cols, dtype_name))
    return desk.rows, summary


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--shape", action="append", help="FRAMESxROWSxCOLS:u8|u16 (repeatable)")
    ap.add_argument("--settle", type=float, default=6.0, help="seconds after each step")
    ap.add_argument("--log", help="keep the window's log (its standard output and errors) as LOG.<shape>; "
                    "QT_LOGGING_RULES and QT_MESSAGE_PATTERN choose what it holds")
    ap.add_argument("--with-map", action="store_true",
                    help="load the cube with a companion label map (two bands over every frame and column)")
    ap.add_argument("--smaps", action="store_true", help="split each step's RSS into anonymous memory and the rest")
    ap.add_argument("--paints", action="store_true", help="list the paint events of each step by widget class")
    args = ap.parse_args()
    # The driver times the event loop's passes through the dispatcher's awake/aboutToBlock
    # signals, which the plain Unix dispatcher gives for every pass (its heartbeat, the headline
    # figure, works with any dispatcher).
    os.environ["QT_NO_GLIB"] = "1"
    if not os.environ.get("DISPLAY"):
        sys.exit("desk_e2e.py needs an X server; run it under xvfb-run")
    args.build = os.path.abspath(args.build)
    e2e_host.ARGS.zolvix = os.path.join(args.build, "bin", "zolvix")
    e2e_host.ARGS.plugin = find(args.build, "zolvix_ext_voxmark.so")
    e2e_host.ARGS.driver = find(args.build, "zolvix_e2e_driver.so")
    shapes = args.shape or ["128x1024x512:u8"]
    print("uptime before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("GL:", os.environ.get("LIBGL_ALWAYS_SOFTWARE", ""), "LP_NUM_THREADS=%s" % os.environ.get("LP_NUM_THREADS", ""))
    cpus = sorted(os.sched_getaffinity(0))
    print("CPUs: %d (%s)" % (len(cpus), ",".join(str(c) for c in cpus)))
    added = []
    for spec in shapes:
        dims, _, dt = spec.partition(":")
        shape = tuple(int(v) for v in dims.split("x"))
        with tempfile.TemporaryDirectory(prefix="voxmark-desk-") as workdir:
            added.append(run_shape(args, shape, dt or "u8", workdir)[1])
    print("uptime after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("\nadd a label map (3-D view shown)")
    for line in added:
        print("  " + line)


if __name__ == "__main__":
    main()
