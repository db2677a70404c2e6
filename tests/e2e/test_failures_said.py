"""A label-map file that cannot be read says so, whichever way it comes: through "Load Label
Map..." and dropped on the workbench, a label stack cut short and a text file named as a stack
each show a box naming what failed, and the volume keeps its maps."""
import os

import numpy as np

import test_workflows  # its helpers; imported as a module so that its tests do not run here again
from e2e_host import HostTest, write_tiff_stack

FRAMES, ROWS, COLS = 12, 64, 48


class FailuresSaid(HostTest):

    def broken_files(self):
        """A label stack cut in half, and a text file named as a label stack."""
        whole = self.path("whole_lmp.tiff")
        write_tiff_stack(whole, np.zeros((FRAMES, ROWS, COLS), np.uint8))
        with open(whole, "rb") as fh:
            data = fh.read()
        cut = self.path("cut_lmp.tiff")
        with open(cut, "wb") as fh:
            fh.write(data[:len(data) // 2])
        text = self.path("notes_lmp.tiff")
        with open(text, "w") as fh:
            fh.write("these are notes, not an image\n")
        return [cut, text]

    def expect_box(self, path, failed):
        """The box that follows is the critical "Error" box that says `failed` and names the file;
        answered, nothing else is open and the volume still has only its "Default" map."""
        h = self.host
        box = h.message_box()
        self.assertEqual(box["title"], "Error", box)
        self.assertTrue(box["text"].startswith(failed + "\n"), box)
        self.assertIn(os.path.basename(path), box["text"])
        h.answer("OK", title="Error")
        h.no_message_box()
        self.assertEqual(sorted(test_workflows.Labeling.maps(self)), ["Default"])

    def test_broken_label_maps_through_the_button_show_a_box(self):
        h = self.host
        self.load_volume(name="scan.tif")
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        for broken in self.broken_files():
            with self.subTest(broken):
                h.click("Load Label Map...")
                h.choose_file(broken)
                self.expect_box(broken, "Failed to load label map:")

    def test_broken_label_maps_dropped_show_a_box(self):
        h = self.host
        self.load_volume(name="scan.tif")
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        for broken in self.broken_files():
            with self.subTest(broken):
                h.call("drop_files", target={"class": "QPushButton", "text": "Load Label Map..."}, paths=[broken])
                box = h.message_box()
                if box["title"] == "Select Data Type":  # the file's kind is not known from it
                    h.answer("Label Data", title=box["title"])
                self.expect_box(broken, "Failed to load label files:")
