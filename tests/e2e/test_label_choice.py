"""Cancel in the label loader's field picker is said as a cancel: the volume opens with its empty
"Default" map, the status bar says the choice was cancelled, and no box blames the file. A label
loader that returns no map is said as its own answer, naming the loader and what it returned."""
import numpy as np

import test_workflows  # its helpers; imported as a module so that its tests do not run here again
from e2e_host import HostTest, oct_cube, write_tiff_stack

FRAMES, ROWS, COLS = 12, 64, 48
PICKER = "Select Label Data Field"
MAPS_LEFT_OUT = "Label Map Not Loaded"

LOADER_SCRIPT = '''\
import numpy as np


def load_label_fields(file_path, app_name="voxmark"):
    # An array and a text: the user picks the field.
    return {"labels": np.zeros((%d, %d, %d), np.uint8), "comment": "read by hand"}


def load_label_text(file_path, app_name="voxmark"):
    return "no maps in here"
''' % (FRAMES, ROWS, COLS)


class LabelChoice(HostTest):

    def open_scan(self, function):
        """Binds `function` as the label loader and loads scan.tif, whose companion the loader
        is handed."""
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write(LOADER_SCRIPT)
        write_tiff_stack(self.path("scan.tif"), oct_cube(FRAMES, ROWS, COLS))
        write_tiff_stack(self.path("scan_lmp.tiff"), np.zeros((FRAMES, ROWS, COLS), np.uint8))
        test_workflows.LoaderScripts.bind(self, [(function, "Label Map >>")])
        h = self.host
        h.click("Load Data...")
        h.choose_file(self.path("scan.tif"))

    def expect_default_map_only(self):
        h = self.host
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % (FRAMES, ROWS, COLS)})
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default"])
        self.assertFalse(maps["Default"].any())

    def test_cancel_in_the_label_picker_is_said_as_a_cancel(self):
        h = self.host
        self.open_scan("load_label_fields")
        h.wait(**{"class": "QDialog", "title": PICKER})
        h.click("Cancel", title=PICKER)
        text = h.wait_status("Loading label map cancelled")
        self.assertIn('empty "Default" map', text)
        h.wait_log("Loading label map for volume data at index 0 cancelled")
        self.expect_default_map_only()
        h.no_message_box()
        self.assertEqual(h.log_count("No valid label map data found"), 0)

    def test_a_label_loader_that_returns_a_text_is_said_as_its_answer(self):
        h = self.host
        self.open_scan("load_label_text")
        box = h.message_box()
        self.assertEqual(box["title"], MAPS_LEFT_OUT, box)
        box = h.answer("OK", title=MAPS_LEFT_OUT)
        self.assertIn('The label loader "load_label_text" (script np_loader.py) returned the text '
                      "'no maps in here'", box["text"])
        self.assertNotIn("No valid label map data found", box["text"])
        self.expect_default_map_only()
        h.no_message_box()
