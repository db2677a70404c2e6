"""End-to-end suite: the real zolvix executable with the Voxmark plugin, driven through its window.

Each test starts `zolvix --extensions DIR` where DIR holds the Voxmark plugin (as ./run.sh loads it
from bin/extensions) and the test-only driver extension (tests/e2e/driver). The driver answers JSON
commands on two pipes; real pointer and key input goes through the X server with xdotool. Every
wait is for an event (a widget, a message, a file), with a generous deadline only so a fault fails
the test instead of hanging it.

The runner is run_e2e.py; the workflows are in test_workflows.py.
"""
import json
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

class _Config:
    zolvix = plugin = driver = None
    # CPUs the zolvix process runs on when set (a benchmark keeps the window on its own cores and
    # the driver with its input tool off them); None leaves it where the driver runs.
    window_cpus = None


ARGS = _Config()
DEADLINE = 60.0  # seconds a single command may take before the test fails (never a pause)


# ---- fixtures written here, with nothing but numpy ------------------------------------------------

def write_tiff_stack(path, volume):
    """A multi-page, uncompressed, 8- or 16-bit greyscale TIFF: one page per frame."""
    volume = np.ascontiguousarray(volume)
    assert volume.ndim == 3 and volume.dtype in (np.uint8, np.uint16)
    frames, rows, cols = volume.shape
    bits = volume.dtype.itemsize * 8
    out = bytearray(b"II*\x00" + struct.pack("<I", 0))
    first_ifd_at = 4
    prev_link = first_ifd_at
    for f in range(frames):
        data = volume[f].astype("<u%d" % volume.dtype.itemsize).tobytes()
        data_at = len(out)
        out += data
        if len(out) % 2:
            out += b"\x00"
        entries = [
            (256, 4, 1, cols), (257, 4, 1, rows), (258, 3, 1, bits), (259, 3, 1, 1),
            (262, 3, 1, 1), (273, 4, 1, data_at), (277, 3, 1, 1), (278, 4, 1, rows),
            (279, 4, 1, len(data)), (284, 3, 1, 1), (339, 3, 1, 1),
        ]
        ifd_at = len(out)
        out[prev_link:prev_link + 4] = struct.pack("<I", ifd_at)
        out += struct.pack("<H", len(entries))
        for tag, typ, count, value in entries:
            if typ == 3:
                out += struct.pack("<HHIHH", tag, typ, count, value, 0)
            else:
                out += struct.pack("<HHII", tag, typ, count, value)
        prev_link = len(out)
        out += struct.pack("<I", 0)
    with open(path, "wb") as fh:
        fh.write(out)


def oct_cube(frames=12, rows=64, cols=48, seed=7):
    """A small OCT-like cube: bright layered bands with speckle, uint8."""
    rng = np.random.default_rng(seed)
    z = np.arange(rows)[None, :, None]
    bands = 60 + 120 * np.exp(-((z - rows * 0.4) / 6.0) ** 2) + 80 * np.exp(-((z - rows * 0.7) / 4.0) ** 2)
    cube = bands + rng.normal(0, 12, size=(frames, rows, cols))
    return np.clip(cube, 0, 255).astype(np.uint8)


def write_curves_json(path, frames, rows, cols, layers):
    """A boundary-curve JSON: {"volume_size": [f, d, w], "curves": {name: [[row] * cols] * frames}}."""
    with open(path, "w") as fh:
        json.dump({"volume_size": [frames, rows, cols],
                   "curves": {name: [[int(row)] * cols for _ in range(frames)] for name, row in layers.items()}}, fh)


# ---- the running host ---------------------------------------------------------------------------

class DriverError(AssertionError):
    pass


def wait_until(done, what, timeout=DEADLINE, interval=0.05):
    """Calls `done` until it gives something true, and returns that. When `timeout` seconds pass
    first, raises DriverError saying that `what` (a text, or a function giving one then) did not
    happen: a wait that polls the host fails its test at its deadline, never lets it go on as if
    what it waited for had come."""
    deadline = time.monotonic() + timeout
    while True:
        result = done()
        if result:
            return result
        if time.monotonic() > deadline:
            raise DriverError("waited %.1f s in vain for %s" % (timeout, what() if callable(what) else what))
        time.sleep(interval)


class Host:
    """One zolvix process with the driver extension, in a home folder of its own."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.home = os.path.join(workdir, "home")
        os.makedirs(self.home, exist_ok=True)
        ext = os.path.join(workdir, "extensions")
        os.makedirs(ext, exist_ok=True)
        for so in (ARGS.plugin, ARGS.driver):
            os.symlink(os.path.abspath(so), os.path.join(ext, os.path.basename(so)))
        cmd_r, self._cmd_w = os.pipe()
        self._ans_r, ans_w = os.pipe()
        env = dict(os.environ)
        env.update({
            "HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "QT_QPA_PLATFORM": "xcb", "VOXMARK_E2E_IN": str(cmd_r), "VOXMARK_E2E_OUT": str(ans_w),
        })
        self.log_path = os.path.join(workdir, "zolvix.log")
        self._log = open(self.log_path, "wb")
        argv = [ARGS.zolvix, "--extensions", ext]
        if ARGS.window_cpus:  # taskset execs zolvix: the pid and the inherited pipes stay its own
            argv = ["taskset", "-c", ",".join(map(str, sorted(ARGS.window_cpus)))] + argv
        self.proc = subprocess.Popen(argv, env=env, pass_fds=(cmd_r, ans_w),
                                     stdout=self._log, stderr=subprocess.STDOUT, cwd=workdir)
        os.close(cmd_r)
        os.close(ans_w)
        self._next = 0
        self._buf = b""
        self.call("ping", timeout=DEADLINE)

    # -- the channel --
    def call(self, cmd, timeout=DEADLINE, **kw):
        self._next += 1
        kw.update({"id": self._next, "cmd": cmd})
        if "timeout" not in kw:
            kw["timeout"] = timeout
        os.write(self._cmd_w, (json.dumps(kw) + "\n").encode())
        end = time.monotonic() + timeout + 30
        while True:
            while b"\n" in self._buf:
                line, self._buf = self._buf.split(b"\n", 1)
                answer = json.loads(line)
                if answer.get("id") == self._next:
                    if not answer.get("ok"):
                        raise DriverError("%s: %s\n%s" % (cmd, answer.get("error"), self.tail()))
                    return answer
            left = end - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise DriverError("no answer to %s (zolvix %s)\n%s" % (
                    cmd, "exited %s" % self.proc.returncode if self.proc.poll() is not None else "is stuck",
                    self.tail()))
            ready, _, _ = select.select([self._ans_r], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(self._ans_r, 1 << 20)
                if not chunk:
                    continue
                self._buf += chunk

    def tail(self, n=40):
        try:
            with open(self.log_path, "rb") as fh:
                return b"\n".join(fh.read().splitlines()[-n:]).decode(errors="replace")
        except OSError:
            return ""

    # -- conveniences --
    def wait(self, timeout=DEADLINE, **target):
        return self.call("wait", target=target, timeout=timeout)

    def find(self, **target):
        return self.call("find", target=target)

    def click(self, text=None, timeout=DEADLINE, **target):
        if text is not None:
            target["text"] = text
        target.setdefault("class", "QAbstractButton")
        return self.call("click", target=target, timeout=timeout)

    def choose_file(self, path):
        return self.call("choose_file", path=path)

    def answer(self, button, title=""):
        r = self.call("answer", button=button, title=title)
        if "missing_button" in r:
            raise DriverError("box %r has no button %r: %r" % (r.get("title"), button, r.get("buttons")))
        return r

    def message_box(self, title=""):
        return self.call("message_box", title=title)

    def no_message_box(self):
        return self.call("wait", target={"class": "QMessageBox"}, gone=True)

    def status(self):
        return self.call("status")["text"]

    def wait_status(self, contains, timeout=DEADLINE):
        return self.call("wait_status", contains=contains, timeout=timeout)["text"]

    def wait_log(self, contains, count=1, timeout=DEADLINE):
        """Waits until the log dock holds `contains` at least `count` times."""
        return self.call("wait_log", contains=contains, count=count, timeout=timeout)["text"]

    def log_count(self, contains):
        return self.log().count(contains)

    def log(self):
        return self.call("log")["text"]

    def ws_names(self):
        return self.call("ws_names")["names"]

    def ws_get(self, name):
        out = os.path.join(self.workdir, "ws_%s.raw" % name)
        r = self.call("ws_get", name=name, out=out)
        return np.fromfile(out, dtype=np.dtype(r["dtype"])).reshape(r["shape"])

    def ws_set(self, name, array):
        raw = os.path.join(self.workdir, "set_%s.raw" % name)
        np.ascontiguousarray(array).tofile(raw)
        self.call("ws_set", name=name, raw=raw, shape=list(array.shape), dtype=str(array.dtype))

    def screenshot(self, out):
        self.call("screenshot", out=out)

    def grab_rgb(self, rect):
        """The screen's pixels in rect {x, y, w, h} as an (h, w, 3) uint8 array."""
        out = os.path.join(self.workdir, "grab.rgb")
        self.call("grab_rgb", out=out, x=rect["x"], y=rect["y"], w=rect["w"], h=rect["h"])
        return np.fromfile(out, dtype=np.uint8).reshape(rect["h"], rect["w"], 3)

    def drag(self, start, end, steps=8, accepted_status=None):
        """Drags with the left button from `start` to `end` through the X server, as a hand does
        (a drag starts only after the pointer moved a few pixels). With `accepted_status`, the
        release waits until the status bar shows that text (the target took the drag): released
        before the target has answered, a drop is refused, which a busy machine makes likely.
        The drop's outcome is for the caller to wait for: during a drag the release goes to the
        drag, not to a window."""
        self.xdo("mousemove", "--sync", *start)
        self.xdo("mousedown", 1)
        for k in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * k // steps
            y = start[1] + (end[1] - start[1]) * k // steps
            self.xdo("mousemove", "--sync", x, y)
        self.xdo("mousemove", "--sync", end[0] + 1, end[1] + 1)
        if accepted_status:
            # The pointer goes on moving by a pixel until the target has taken the drag: a drag
            # that started late (a busy machine) learns where it is only from a later motion.
            deadline = time.monotonic() + DEADLINE
            k = 0
            while True:
                try:
                    self.wait_status(accepted_status, timeout=1)
                    break
                except DriverError:
                    if time.monotonic() > deadline:
                        raise
                k += 1
                self.xdo("mousemove", "--sync", end[0] + k % 2, end[1] + k % 2)
            self.xdo("mousemove", "--sync", end[0], end[1])
        self.xdo("mouseup", 1)

    # -- real input through the X server --
    def xdo(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], check=True)

    def center(self, widget):
        return widget["x"] + widget["w"] // 2, widget["y"] + widget["h"] // 2

    def _input_mark(self):
        return self.call("input_mark")

    def stroke(self, points, button=1):
        """Presses at the first point, moves through the rest and releases at the last; returns
        once the window has handled the release."""
        mark = self._input_mark()
        x0, y0 = points[0]
        self.xdo("mousemove", "--sync", x0, y0)
        self.xdo("mousedown", button)
        for x, y in points[1:]:
            self.xdo("mousemove", "--sync", x, y)
        self.xdo("mouseup", button)
        self.call("wait_input", mouse=mark["mouse"] + 1, keys=mark["keys"])

    def key(self, keys, releases=None):
        """Types a key chord (xdotool's names, e.g. "ctrl+z") into the active window; returns once
        its key releases have been handled."""
        self.call("activate")
        mark = self._input_mark()
        self.xdo("key", keys)
        count = releases if releases is not None else len(keys.split("+"))
        self.call("wait_input", mouse=mark["mouse"], keys=mark["keys"] + count)

    def close(self, answers=("Discard",)):
        """Closes the host window, answering its questions; waits for the process to end."""
        if self.proc.poll() is None:
            try:
                self.call("close_host")
                for a in answers:
                    if self.proc.poll() is not None:
                        break
                    try:
                        self.call("answer", button=a, timeout=5)
                    except DriverError:
                        break
            except DriverError:
                pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._cmd_w)
        os.close(self._ans_r)
        self._log.close()
        return self.proc.returncode


class HostTest(unittest.TestCase):
    """Starts a fresh host for each test and makes its fixture volume."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voxmark-e2e-")
        self.host = Host(self.tmp)
        self.host.wait(**{"class": "QPushButton", "text": "Load Data...", "title": "Zolvix"})

    def tearDown(self):
        if self.host.proc.poll() is None:
            if os.environ.get("VOXMARK_E2E_KEEP"):
                try:
                    self.host.screenshot(self.path("last.png"))
                except DriverError:
                    pass
            self.host.close()
        if os.environ.get("VOXMARK_E2E_KEEP"):
            sys.stderr.write("kept %s\n" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def load_volume(self, volume=None, name="cube.tif"):
        volume = oct_cube() if volume is None else volume
        path = self.path(name)
        write_tiff_stack(path, volume)
        self.host.click("Load Data...")
        self.host.choose_file(path)
        return path, volume
