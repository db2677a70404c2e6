"""Redo of en-face strokes in the real window: after Ctrl+Z, Ctrl+Y and Ctrl+Shift+Z write the
stroke back into the label map, checked on the maps the window publishes."""
import numpy as np

import test_workflows
from e2e_host import HostTest, oct_cube, write_curves_json

FRAMES, ROWS, COLS = test_workflows.FRAMES, test_workflows.ROWS, test_workflows.COLS


class EnfaceRedo(HostTest):
    """Paint on the en-face, undo, redo with either key, a step at a time."""

    canvases = test_workflows.Labeling.canvases
    maps = test_workflows.Labeling.maps
    load_curves = test_workflows.Labeling.load_curves

    def start(self):
        h = self.host
        self.load_volume(oct_cube(FRAMES, ROWS, COLS))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        curves = self.path("cube.json")
        write_curves_json(curves, FRAMES, ROWS, COLS, {"ILM": 20, "RPE": 44})
        self.load_curves(curves)
        h.click("Brush")
        return self.canvases()[1]

    def stroke(self, enface, dy):
        """A stroke across the en-face, `dy` screen pixels below its centre; the map after it."""
        ex, ey = self.host.center(enface)
        before = self.maps()["Default"]
        self.host.stroke([(ex - 30, ey + dy), (ex + 30, ey + dy + 3)])
        after = self.maps()["Default"]
        written = np.nonzero(after != before)
        self.assertGreater(len(written[0]), 0, "the en-face stroke wrote nothing")
        self.assertTrue(((written[1] >= 20) & (written[1] <= 44)).all(),
                        "the en-face stroke was written outside the slab between the boundaries")
        return after

    def test_undo_then_redo_with_either_key(self):
        h = self.host
        enface = self.start()
        before = self.maps()["Default"]
        for i, redo in enumerate(("ctrl+y", "ctrl+shift+z")):
            after = self.stroke(enface, -20 + 40 * i)
            h.key("ctrl+z")
            np.testing.assert_array_equal(self.maps()["Default"], before, err_msg="undone before " + redo)
            h.key(redo)
            np.testing.assert_array_equal(self.maps()["Default"], after, err_msg="redone with " + redo)
            before = after

    def test_one_level_each_key_press_once(self):
        """The en-face keeps one level of undo: of two strokes the second is undone and redone,
        a second undo or redo in a row finds nothing more, and each key press acts once."""
        h = self.host
        enface = self.start()
        first = self.stroke(enface, -20)
        second = self.stroke(enface, 20)
        self.assertTrue((second != first).any())
        for key, want, what in (("ctrl+z", first, "the second stroke undone"),
                                ("ctrl+z", first, "a second undo finds nothing more"),
                                ("ctrl+y", second, "the second stroke redone"),
                                ("ctrl+shift+z", second, "nothing left to redo")):
            h.key(key)
            np.testing.assert_array_equal(self.maps()["Default"], want, err_msg=what)
