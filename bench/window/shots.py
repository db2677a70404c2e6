#!/usr/bin/python3
"""Pictures of the real window at the steps of a short labeling session, for comparing two builds
pixel by pixel: drives the zolvix window (the Voxmark plugin, 3-D view shown) as the end-to-end
suite does and saves the whole screen, once it has stopped changing, after: the load of a cube
with a companion label map, a B-scan stroke, an en-face stroke, an undo, adding a map and
switching back to the first map (raw RGB of the workbench's part of the screen, and a PNG of the
screen to look at).

    xvfb-run -a -s "-screen 0 1920x1200x24" /usr/bin/python3 bench/window/shots.py \\
        --build build --out DIR
    /usr/bin/python3 bench/window/shots.py --compare DIR_A DIR_B

A step's picture is taken when the screen has looked the same for --still seconds (the 3-D view's
refined and full-quality pictures, and status messages that time out, have had their turn).
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e_host  # noqa: E402
import numpy as np  # noqa: E402

STEPS = ("1-load", "2-bscan-stroke", "3-enface-stroke", "4-undo", "5-map-add", "6-map-switch")


def find(build, name):
    for root, _, files in os.walk(build):
        if name in files:
            return os.path.join(root, name)
    sys.exit("%s not found under %s: build first" % (name, build))


def workbench_rect(host):
    """The workbench on screen: its dock area down to the bottom of its status bar (the host's
    log dock beside it shows the time of day)."""
    area = host.find(name="dock_area")
    bar = host.find(name="statusbar")
    return {"x": area["x"], "y": area["y"], "w": area["w"], "h": bar["y"] + bar["h"] - area["y"]}


def still(host, rect, seconds, timeout=120):
    """The pixels of `rect` (raw RGB bytes) once they have not changed for `seconds`."""
    last, since = None, time.monotonic()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        data = host.grab_rgb(rect).tobytes()
        now = time.monotonic()
        if data != last:
            last, since = data, now
        elif now - since >= seconds:
            return data
        time.sleep(0.25)
    sys.exit("the screen never stood still for %.1f s" % seconds)


def take(args, workdir):
    frames, rows, cols = 24, 160, 128
    cube = e2e_host.oct_cube(frames, rows, cols)
    path = os.path.join(workdir, "cube.tif")
    e2e_host.write_tiff_stack(path, cube)
    band = np.zeros((rows, cols), np.uint8)
    band[rows * 3 // 10:rows * 4 // 10] = 1
    band[rows * 4 // 10:rows * 5 // 10] = 2
    e2e_host.write_tiff_stack(os.path.join(workdir, "cube_lmp.tiff"), np.broadcast_to(band, (frames, rows, cols)))
    h = e2e_host.Host(workdir)
    os.makedirs(args.out, exist_ok=True)

    def shot(name):
        h.xdo("mousemove", "--sync", 2, 2)  # no canvas under the pointer: no tool cursor, no read-out
        rect = workbench_rect(h)
        with open(os.path.join(args.out, name + ".rgb"), "wb") as fh:
            fh.write(still(h, rect, args.still))
        with open(os.path.join(args.out, name + ".size"), "w") as fh:
            fh.write("%d %d\n" % (rect["w"], rect["h"]))
        h.screenshot(os.path.join(args.out, name + ".png"))  # to look at
        print("saved", name, flush=True)

    try:
        h.wait(**{"class": "QPushButton", "text": "Load Data...", "title": "Zolvix"})
        h.click("Load Data...")
        h.choose_file(path)
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        shot(STEPS[0])
        bx, by = h.center(h.find(**{"class": "QAbstractButton", "text": "Brush"}))
        h.xdo("mousemove", "--sync", int(bx), int(by))
        h.xdo("click", 1)
        items = [i for i in h.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        bscan = sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0]
        enface = [i for i in items if "PixmarkPlot" in i["owners"]][0]
        cx, cy = h.center(bscan)
        h.stroke([(cx - 30, cy + 10), (cx, cy + 14), (cx + 30, cy + 10)])
        shot(STEPS[1])
        ex, ey = h.center(enface)
        h.stroke([(ex - 20, ey - 10), (ex + 20, ey - 8)])
        shot(STEPS[2])
        h.key("ctrl+z")
        shot(STEPS[3])
        h.click("Add...")
        h.call("input", text="second")
        h.wait(name="treeWidget_maps", min_items=2)
        shot(STEPS[4])
        tree = h.wait(**{"name": "treeWidget_maps", "nonempty": True})
        x, y = tree["row_centres"][0]
        h.xdo("mousemove", "--sync", x, y)
        h.xdo("click", 1)
        shot(STEPS[5])
    finally:
        h.close(answers=("Discard",))


def read_rgb(stem):
    with open(stem + ".size") as fh:
        w, h = (int(v) for v in fh.read().split())
    return np.fromfile(stem + ".rgb", np.uint8).reshape(h, w, 3)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", help="folder for the pictures")
    ap.add_argument("--still", type=float, default=4.0, help="seconds the screen must stay unchanged")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"), help="compare the pictures of two folders")
    args = ap.parse_args()
    if args.compare:
        differ = 0
        for step in STEPS:
            a, b = (read_rgb(os.path.join(d, step)) for d in args.compare)
            n = int(np.count_nonzero((a != b).any(axis=2))) if a.shape == b.shape else -1
            print("%-18s %s" % (step, "identical" if n == 0 else "%d pixels differ" % n if n > 0 else "sizes differ"))
            differ += n != 0
        sys.exit(1 if differ else 0)
    if not args.out:
        sys.exit("--out is needed")
    if not os.environ.get("DISPLAY"):
        sys.exit("shots.py needs an X server; run it under xvfb-run")
    os.environ["QT_NO_GLIB"] = "1"
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out)
    e2e_host.ARGS.zolvix = os.path.join(args.build, "bin", "zolvix")
    e2e_host.ARGS.plugin = find(args.build, "zolvix_ext_voxmark.so")
    e2e_host.ARGS.driver = find(args.build, "zolvix_e2e_driver.so")
    with tempfile.TemporaryDirectory(prefix="voxmark-shots-") as workdir:
        take(args, workdir)


if __name__ == "__main__":
    main()
