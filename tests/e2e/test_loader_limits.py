"""Loader scripts that fail hard, in the running application: a script that raises the recursion
limit and imports itself again without end, or recurses in a thread it started on a small stack,
gets a "Load Failed" box naming the RecursionError, and the application goes on with the user's
unsaved labels; a script whose error is fifty million
characters long gets its box with a bounded excerpt, and the log says how long the message was."""
import numpy as np

import test_workflows  # its helpers; imported as a module so that its tests do not run here again
from e2e_host import HostTest, oct_cube

FRAMES, ROWS, COLS = 12, 64, 48

HARD_LOADER = '''\
import importlib.util, os, sys, threading
import numpy as np


def deep(x=0):
    return sorted([0], key=deep)


def load_volume_data(file_path):
    name = os.path.basename(file_path)
    if name.startswith("recursive"):
        spec = importlib.util.spec_from_file_location(
            "again", os.path.join(os.path.dirname(file_path), "again.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    if name.startswith("threaded"):
        # A raised limit, then a small stack for the thread that recurses.
        sys.setrecursionlimit(10**6)
        threading.stack_size(256 * 1024)
        seen = []

        def run():
            try:
                deep()
            except RecursionError as e:
                seen.append(e)

        t = threading.Thread(target=run)
        t.start()
        t.join()
        raise seen[0]
    if name.startswith("long"):
        raise ValueError("x" * 50000000)
    return np.load(file_path)
'''

# Imports itself again, under a limit far beyond what a thread's stack holds.
AGAIN = '''\
import importlib.util, sys
sys.setrecursionlimit(10**6)
spec = importlib.util.spec_from_file_location("again", __file__)
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
'''


class LoaderLimits(HostTest):

    def start(self):
        """Loads a volume through the script and paints on it; returns the painted map."""
        h = self.host
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write(HARD_LOADER)
        with open(self.path("again.py"), "w") as fh:
            fh.write(AGAIN)
        cube = oct_cube(FRAMES, ROWS, COLS)
        for name in ("cube.npy", "recursive.npy", "threaded.npy", "long.npy"):
            np.save(self.path(name), cube)
        test_workflows.LoaderScripts.bind(self, [("load_volume_data", "Data >>")])
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})
        painted = test_workflows.UnsavedWork.paint(self)
        self.assertGreater(int(painted.sum()), 0)
        return painted

    def overlay_fails(self, name):
        """Loads `name` as an overlay through the script; returns the text of its Load Failed box."""
        h = self.host
        h.click("Load Data...")
        h.choose_file(self.path(name))
        h.answer("Overlay")
        box = h.message_box()
        self.assertEqual(box["title"], "Load Failed", box)
        h.answer("OK", title="Load Failed")
        return box["text"]

    def test_recursion_under_a_raised_limit_is_an_error_and_the_labels_stay(self):
        h = self.host
        painted = self.start()
        for name in ("recursive.npy", "threaded.npy"):
            with self.subTest(name):
                text = self.overlay_fails(name)
                self.assertIn("RecursionError: maximum recursion depth exceeded", text)
                self.assertIsNone(h.proc.poll(), "the application ended")
                np.testing.assert_array_equal(test_workflows.Labeling.maps(self)["Default"], painted)
        # The interpreter goes on: the next load through the script works.
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.answer("Overlay")
        h.wait_status("Loaded OCTA")
        h.no_message_box()

    def test_an_enormous_error_shows_an_excerpt_and_logs_its_length(self):
        h = self.host
        painted = self.start()
        text = self.overlay_fails("long.npy")
        self.assertIn("ValueError: xxxx", text)
        self.assertLess(len(text), 6000)
        h.wait_log("[cut: the message has 50000000 characters]")
        self.assertLess(len(h.log()), 200000)
        np.testing.assert_array_equal(test_workflows.Labeling.maps(self)["Default"], painted)
