"""Drops on every part of the workbench, and closing the host while a loader script runs: a
workspace variable dragged from the host's Variables dock onto a B-scan or the en-face loads as
over any other part; a window-manager close during the loader's busy dialog cancels the load,
asks about unsaved labels and quits."""
import ctypes
import ctypes.util

import numpy as np

import test_workflows as wf
from e2e_host import HostTest, oct_cube

FRAMES, ROWS, COLS = wf.FRAMES, wf.ROWS, wf.COLS
UNSAVED = "Unsaved Label Changes"


# ---- the window manager's close ---------------------------------------------------------------

class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def window_manager_close(window_id):
    """Asks the X window `window_id` to close as a window manager does when its close button is
    pressed: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display, "no X display"
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def host_window_id(host):
    """The X window of the host's main window."""
    return host.find(**{"class": "zolvix::HostWindow"})["window_id"]


# ---- drops on the canvases --------------------------------------------------------------------

class CanvasDrops(HostTest):
    """A variable from the Variables dock dropped on a B-scan or on the en-face is imported."""

    def canvas(self, cls):
        items = [i for i in self.host.call("items", **{"class": cls})["items"] if i["w"] > 10 and i["h"] > 10]
        self.assertTrue(items, "no %s on screen" % cls)
        return sorted(items, key=lambda i: i["x"])[0]

    def test_variables_dropped_on_a_bscan_and_on_the_enface_load(self):
        h = self.host
        cube = oct_cube(FRAMES, ROWS, COLS)
        labels = np.zeros(cube.shape, np.uint8)
        labels[4, 20:30, 5:25] = 3
        h.ws_set("scan", cube)
        h.ws_set("segmentation", labels)
        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        self.assertEqual(tree["items"], ["scan", "segmentation"])

        h.drag(tuple(tree["row_centres"][0]), h.center(self.canvas("zolvix::VoxmarkPlot")),
               accepted_status=wf.DROP_VARIABLE)
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})

        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        h.drag(tuple(tree["row_centres"][1]), h.center(self.canvas("zolvix::PixmarkPlot")),
               accepted_status=wf.DROP_VARIABLE)
        h.wait_log("Loaded label from workspace variable: segmentation")
        maps = wf.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default", "segmentation"])
        np.testing.assert_array_equal(maps["segmentation"], labels)


# ---- closing the host during a loader's busy dialog -------------------------------------------

SLEEPY_LOADER = '''\
import os, time
import numpy as np


def load_volume_data(file_path):
    if "sleepy" in os.path.basename(file_path):
        time.sleep(600)  # Cancel interrupts the sleep
    return np.load(file_path)
'''


class CloseWhileLoading(HostTest):
    """The window manager's close during the busy dialog cancels the load, then asks about the
    unsaved labels as any close does, and quits (or, with Cancel, keeps everything)."""

    def start(self, script, name):
        """Loads a volume through `script`, paints, then asks the script for the overlay `name`;
        returns the painted map once the busy dialog shows."""
        h = self.host
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write(script)
        cube = oct_cube(FRAMES, ROWS, COLS)
        np.save(self.path("cube.npy"), cube)
        np.save(self.path(name), cube)
        wf.LoaderScripts.bind(self, [("load_volume_data", "Data >>")])
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})
        painted = wf.UnsavedWork.paint(self)
        self.assertGreater(int(painted.sum()), 0)
        h.click("Load Data...")
        h.choose_file(self.path(name))
        h.answer("Overlay")
        h.wait(**{"class": "QProgressDialog", "title": "Loader Script"})
        return painted

    def test_close_cancels_a_sleeping_script_asks_and_quits(self):
        h = self.host
        self.start(SLEEPY_LOADER, "sleepy.npy")
        window_manager_close(host_window_id(h))
        box = h.answer("Discard", title=UNSAVED)
        self.assertEqual(sorted(box["buttons"]), ["Cancel", "Discard", "Save"])
        self.assertEqual(h.proc.wait(timeout=60), 0)
        self.assertIn("Close asked for while a loader script runs", h.tail(200))

    def test_close_offers_abandon_for_a_script_that_goes_on_then_asks_and_quits(self):
        h = self.host
        self.start(wf.STUCK_LOADER, "stuck.npy")
        window_manager_close(host_window_id(h))
        # The script ignores the cancel: the dialog comes back offering to abandon it.
        h.click("Abandon", title="Loader Script")
        h.wait_log("Loader script abandoned")
        h.answer("Discard", title=UNSAVED)
        self.assertEqual(h.proc.wait(timeout=60), 0)

    def test_cancel_on_the_question_keeps_the_window_and_the_labels(self):
        h = self.host
        painted = self.start(SLEEPY_LOADER, "sleepy.npy")
        window_manager_close(host_window_id(h))
        h.answer("Cancel", title=UNSAVED)
        h.call("wait", target={"class": "QProgressDialog"}, gone=True)
        h.no_message_box()
        self.assertIsNone(h.proc.poll())
        # The overlay was not loaded and the labels are as they were; loads work again.
        np.testing.assert_array_equal(wf.Labeling.maps(self)["Default"], painted)
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.answer("Overlay")
        h.wait_status("Loaded OCTA")
        h.call("close_host")
        h.answer("Discard", title=UNSAVED)
        self.assertEqual(h.proc.wait(timeout=60), 0)
