"""Workflows through the real window: what a user does, checked on the data the window holds."""
import ast
import os
import unittest

import numpy as np

from e2e_host import DriverError, HostTest, oct_cube, wait_until, write_curves_json, write_tiff_stack

FRAMES, ROWS, COLS = 12, 64, 48


# What the status bar shows while the workbench takes a dragged workspace variable.
DROP_VARIABLE = "Drop variable here to load it"


class Labeling(HostTest):
    """Load a volume and its boundaries, paint in a B-scan and in the en-face, undo, save in each
    format and read the saved files back."""

    def canvases(self):
        items = [i for i in self.host.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        bscan = sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0]
        enface = [i for i in items if "PixmarkPlot" in i["owners"]][0]
        return bscan, enface

    def maps(self):
        """The label maps as the window holds them, published through "Save to WS"."""
        h = self.host
        done = "Saved label maps to workspace variables"
        before = h.log_count(done)
        h.click("Save to WS")
        h.call("input")
        log = h.wait_log(done, count=before + 1)
        line = [l for l in log.splitlines() if done in l][-1]
        names = ast.literal_eval(line.split(done + ": ", 1)[1].strip())
        return {n: h.ws_get(n) for n in names}

    def load_curves(self, path, timeout=30):
        """Loads boundary curves and returns once the en-face shows the slab between them: the
        slab is built after a short debounce, and a stroke before that goes to the en-face of
        the whole depth. Fails when the en-face has not changed within `timeout` seconds."""
        h = self.host
        whole_depth = h.grab_rgb(self.canvases()[1])
        h.click("Load Boundaries...")
        h.choose_file(path)
        h.wait_log("Loaded boundary curve")
        wait_until(lambda: not (h.grab_rgb(self.canvases()[1]) == whole_depth).all(),
                   "the en-face of the slab between the boundaries of %s" % os.path.basename(path), timeout)

    def test_paint_undo_save_and_reload(self):
        h = self.host
        self.load_volume(oct_cube(FRAMES, ROWS, COLS))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        curves = self.path("cube.json")
        write_curves_json(curves, FRAMES, ROWS, COLS, {"ILM": 20, "RPE": 44})
        self.load_curves(curves)
        h.click("Brush")

        bscan, enface = self.canvases()
        cx, cy = h.center(bscan)
        h.stroke([(cx - 40, cy), (cx, cy + 4), (cx + 40, cy)])
        after_bscan = self.maps()["Default"]
        painted = np.nonzero(after_bscan)
        self.assertGreater(len(painted[0]), 0, "the B-scan stroke painted nothing")
        self.assertEqual(set(painted[0].tolist()), {0}, "a B-scan stroke paints only the frame on show")

        ex, ey = h.center(enface)
        h.stroke([(ex - 30, ey), (ex + 30, ey + 3)])
        after_enface = self.maps()["Default"]
        written = np.nonzero(after_enface != after_bscan)
        self.assertGreater(len(set(written[0].tolist())), 1, "the en-face stroke reached one frame only")
        self.assertTrue(((written[1] >= 20) & (written[1] <= 44)).all(),
                        "the en-face stroke was written outside the slab between the boundaries")

        h.key("ctrl+z")
        np.testing.assert_array_equal(self.maps()["Default"], after_bscan)

        saved = {}
        for ext in ("tif", "mat", "kvd"):
            target = self.path("saved_%s.%s" % (ext, ext))
            h.click("Save...")
            h.choose_file(target)
            h.wait_log(" to " + target)
            saved[ext] = target

        for ext, target in saved.items():
            h.click("Load Label Map...")
            h.choose_file(target)
            h.wait_log("Loaded label map: " + target)
            maps = self.maps()
            reloaded = maps[sorted(maps, key=len)[-1]]  # the map just added: "Default_<n>"
            self.assertEqual(len(maps), 2 + list(saved).index(ext), sorted(maps))
            np.testing.assert_array_equal(reloaded, after_bscan, err_msg="%s file read back" % ext)


class WaitsFailAtTheirDeadline(unittest.TestCase):
    """The workflows' waits for what the window shows fail their test when it never comes."""

    def test_load_curves_fails_when_the_enface_never_shows_the_slab(self):
        class StillHost:
            """A host whose en-face never changes."""

            def grab_rgb(self, rect):
                return np.zeros((4, 4, 3), np.uint8)

            def click(self, *args, **kwargs):
                pass

            def choose_file(self, path):
                pass

            def wait_log(self, *args, **kwargs):
                pass

        flow = Labeling("test_paint_undo_save_and_reload")
        flow.host = StillHost()
        flow.canvases = lambda: ({}, {})
        with self.assertRaises(DriverError) as caught:
            flow.load_curves("cube.json", timeout=0.2)
        self.assertIn("en-face", str(caught.exception))


LOADER_SCRIPT = '''\
import numpy as np


def load_volume_data(file_path):
    return np.load(file_path)


def load_label_map(file_path, app_name="voxmark"):
    # Asked with the volume's label-map file, or with "" for a volume that has none.
    labels = np.zeros((%d, %d, %d))  # numpy's default: float64
    labels[:, 10:20, 5:9] = 3
    labels[2, 30, 40] = 7
    return {"scripted": labels}
''' % (FRAMES, ROWS, COLS)


class LoaderScripts(HostTest):
    """A loader script that imports numpy, bound to Data and to Labels through Settings..."""

    def bind(self, bindings):
        """Adds the script through Settings... > "Add from file" and binds its functions:
        bindings is [(function name, "Data >>" or "Label Map >>"), ...]. The dialog reads the
        source of the function it lists with loader work of its own, whose event loop runs the
        driver's commands too: each step waits until that reading has shown the source."""
        h = self.host
        h.click("Settings...")
        dialog = {"title": "Intake Settings"}
        h.wait(**{"class": "QDialog"}, **dialog)
        h.click("Add from file", **dialog)
        h.choose_file(self.path("np_loader.py"))
        entries = h.wait(**{"class": "QListWidget", "nonempty": True}, **dialog)["items"]
        h.wait(**{"class": "QPlainTextEdit", "contains": "def "}, **dialog)
        for function, button in bindings:
            match = [e for e in entries if e.endswith(function)]
            self.assertTrue(match, entries)
            h.call("set_current", target={"class": "QListWidget", **dialog}, text=match[0])
            h.wait(**{"class": "QPlainTextEdit", "contains": "def %s(" % function}, **dialog)
            h.click(button, **dialog)
            h.wait(**{"class": "QLineEdit", "text": match[0]}, **dialog)
        h.click("OK", **dialog)
        h.call("wait", target={"class": "QDialog", **dialog}, gone=True)

    def test_numpy_loaders_for_data_and_labels(self):
        h = self.host
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write(LOADER_SCRIPT)
        cube = oct_cube(FRAMES, ROWS, COLS)
        np.save(self.path("cube.npy"), cube)

        self.bind([("load_volume_data", "Data >>"), ("load_label_map", "Label Map >>")])
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})
        # The label loader gave the volume its maps as it was loaded.
        maps = Labeling.maps(self)
        self.assertIn("scripted", maps)
        expected = np.zeros(cube.shape, np.uint8)
        expected[:, 10:20, 5:9] = 3
        expected[2, 30, 40] = 7
        np.testing.assert_array_equal(maps["scripted"], expected)


STUCK_LOADER = '''\
import os, time
import numpy as np


def load_volume_data(file_path):
    if "stuck" not in os.path.basename(file_path):
        return np.load(file_path)
    while True:  # catches every Cancel
        try:
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass
'''


class StuckLoader(HostTest):
    """A loader script that Cancel cannot stop never holds the user's labels hostage."""

    def start(self):
        """Loads a volume through the script, paints, then asks the script for an overlay that it
        never finishes; returns the painted map once the busy dialog shows."""
        h = self.host
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write(STUCK_LOADER)
        cube = oct_cube(FRAMES, ROWS, COLS)
        np.save(self.path("cube.npy"), cube)
        np.save(self.path("stuck.npy"), cube)
        LoaderScripts.bind(self, [("load_volume_data", "Data >>")])
        h.click("Load Data...")
        h.choose_file(self.path("cube.npy"))
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})
        painted = UnsavedWork.paint(self)
        self.assertGreater(int(painted.sum()), 0)
        h.click("Load Data...")
        h.choose_file(self.path("stuck.npy"))
        h.answer("Overlay")
        h.wait(**{"class": "QProgressDialog", "title": "Loader Script"})
        return painted

    def test_abandon_then_save_and_quit(self):
        h = self.host
        painted = self.start()
        h.click("Cancel", title="Loader Script")
        # The script goes on: the dialog comes back offering to abandon it.
        h.click("Abandon", title="Loader Script")
        h.wait_log("Loader script abandoned")
        h.call("wait", target={"class": "QProgressDialog"}, gone=True)
        h.no_message_box()
        np.testing.assert_array_equal(Labeling.maps(self)["Default"], painted)
        target = self.path("saved.kvd")
        h.click("Save...")
        h.choose_file(target)
        h.wait_log(" to " + target)
        # The script still runs; quitting does not wait for it.
        h.call("close_host")
        self.assertEqual(h.proc.wait(timeout=60), 0)

    def test_closing_while_the_script_runs_asks_then_quits(self):
        h = self.host
        self.start()
        h.call("close_host")
        # The close cancels the load first; the script goes on, so the dialog offers to abandon it.
        h.click("Abandon", title="Loader Script")
        h.answer("Discard", title="Unsaved Label Changes")
        self.assertEqual(h.proc.wait(timeout=60), 0)


class Workspace(HostTest):
    """A variable dragged from the host's Variables dock onto the workbench is imported."""

    def test_drag_a_variable_from_the_variables_dock(self):
        h = self.host
        cube = oct_cube(FRAMES, ROWS, COLS)
        labels = np.zeros(cube.shape, np.uint8)
        labels[3, 10:20, 10:30] = 2
        h.ws_set("scan", cube)
        h.ws_set("segmentation", labels)
        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        self.assertEqual(tree["items"], ["scan", "segmentation"])
        target = h.find(**{"class": "QPushButton", "text": "Load Data..."})

        def row(i):
            return tuple(tree["row_centres"][i])

        h.drag(row(0), h.center(target), accepted_status=DROP_VARIABLE)
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % cube.shape})
        # Looked up again: the load may have moved them.
        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        target = h.find(**{"class": "QPushButton", "text": "Load Data..."})
        h.drag(row(1), h.center(target), accepted_status=DROP_VARIABLE)
        h.wait_log("Loaded label from workspace variable: segmentation")
        maps = Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default", "segmentation"])
        np.testing.assert_array_equal(maps["segmentation"], labels)
        self.assertFalse(maps["Default"].any())


class UnsavedWork(HostTest):
    """Whatever would throw away unsaved label edits asks first; Cancel keeps everything."""

    def paint(self):
        h = self.host
        h.click("Brush")
        bscan, _ = Labeling.canvases(self)
        cx, cy = h.center(bscan)
        h.stroke([(cx - 30, cy), (cx + 30, cy)])
        return Labeling.maps(self)["Default"]

    def test_replace_asks_and_cancel_keeps_the_edits(self):
        h = self.host
        self.load_volume(oct_cube(FRAMES, ROWS, COLS))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        painted = self.paint()
        self.assertGreater(int(painted.sum()), 0)

        other = self.path("other.tif")
        write_tiff_stack(other, oct_cube(FRAMES + 2, ROWS, COLS, seed=3))
        h.click("Load Data...")
        h.choose_file(other)
        h.answer("Replace")
        box = h.answer("Cancel", title="Unsaved Label Changes")
        self.assertEqual(sorted(box["buttons"]), ["Cancel", "Discard", "Save"])
        h.no_message_box()
        np.testing.assert_array_equal(Labeling.maps(self)["Default"], painted)
        self.assertTrue(h.find(**{"class": "QLabel", "contains": "Shape: %d x" % FRAMES})["found"])

        h.click("Load Data...")
        h.choose_file(other)
        h.answer("Replace")
        h.answer("Discard", title="Unsaved Label Changes")
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x" % (FRAMES + 2)})

    def test_closing_asks_and_cancel_keeps_the_window(self):
        h = self.host
        self.load_volume(oct_cube(FRAMES, ROWS, COLS))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        painted = self.paint()
        h.call("close_host")
        box = h.answer("Cancel")
        self.assertIn("Save", box["buttons"])
        h.no_message_box()
        self.assertIsNone(h.proc.poll())
        np.testing.assert_array_equal(Labeling.maps(self)["Default"], painted)
        h.call("close_host")
        h.answer("Discard")
        self.assertEqual(h.proc.wait(timeout=60), 0)


class Refusals(HostTest):
    """Files the workbench cannot use are refused with a box that says why, and change nothing."""

    def test_unreadable_overlay_broken_curves_and_intensity_as_labels(self):
        h = self.host
        cube = oct_cube(FRAMES, ROWS, COLS)
        self.load_volume(cube)
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})

        junk = self.path("junk.tif")
        with open(junk, "wb") as fh:
            fh.write(b"not a tiff at all")
        h.click("Load Data...")
        h.choose_file(junk)
        h.answer("Overlay")
        box = h.answer("OK", title="Load Failed")
        self.assertIn("junk.tif", box["text"])

        broken = self.path("broken.json")
        with open(broken, "w") as fh:
            fh.write('{"volume_size": [12, 64, 48], "curves": {"ILM": [[1, 2')
        h.click("Load Boundaries...")
        h.choose_file(broken)
        box = h.answer("OK", title="Load Failed")
        self.assertIn("broken.json", box["text"])
        self.assertIn("JSON", box["text"])

        # A 16-bit intensity cube: values above 255 cannot be labels.
        intensities = self.path("cube16.tif")
        write_tiff_stack(intensities, cube.astype(np.uint16) * 4 + 3)
        h.click("Load Label Map...")
        h.choose_file(intensities)
        box = h.answer("OK", title="Invalid Label Map")
        self.assertIn("cube16.tif", box["text"])
        self.assertIn("cannot be used: its values range from", box["text"])

        # Nothing of it reached the maps.
        self.assertEqual(sorted(Labeling.maps(self)), ["Default"])


class Colours(HostTest):
    """A label value without a catalogue entry is drawn in a visible colour, not black."""

    def test_value_without_catalogue_entry_is_coloured(self):
        h = self.host
        cube = np.full((FRAMES, ROWS, COLS), 128, np.uint8)
        self.load_volume(cube)
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        labels = np.zeros(cube.shape, np.uint8)
        labels[:, :, :] = 250
        h.ws_set("odd_value", labels)
        target = h.find(**{"class": "QPushButton", "text": "Load Data..."})
        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        h.drag(tuple(tree["row_centres"][0]), h.center(target), accepted_status=DROP_VARIABLE)
        h.wait_log("Loaded label from workspace variable: odd_value")
        bscan, _ = Labeling.canvases(self)
        inner = {"x": bscan["x"] + 10, "y": bscan["y"] + 10, "w": bscan["w"] - 20, "h": bscan["h"] - 20}
        pixels = h.grab_rgb(inner).reshape(-1, 3).astype(int)
        spread = pixels.max(axis=1) - pixels.min(axis=1)
        self.assertGreater(np.median(spread), 40, "label 250 is drawn without colour: %s" % pixels[:3])
