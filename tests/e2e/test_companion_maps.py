"""A volume whose label-map companion (<stem>_lmp.tiff beside it) cannot be used still opens: the
companion's maps are left out, the volume gets its empty "Default" map, and one box names the map
file and the reason."""
import numpy as np

import test_workflows  # its helpers; imported as a module so that its tests do not run here again
from e2e_host import HostTest, oct_cube, write_tiff_stack

FRAMES, ROWS, COLS = 12, 64, 48
MAPS_LEFT_OUT = "Label Map Not Loaded"


class CompanionMaps(HostTest):

    def expect_opened_with_default(self, map_file, reason, volume_name):
        """The first box after the load is the one about the maps: it names the map file and the
        reason and does not blame the volume; the volume is then on show with one empty map."""
        h = self.host
        box = h.message_box()
        self.assertEqual(box["title"], MAPS_LEFT_OUT, box)
        box = h.answer("OK", title=MAPS_LEFT_OUT)
        self.assertIn(map_file, box["text"])
        self.assertIn(reason, box["text"])
        self.assertNotIn(volume_name, box["text"])
        self.assertNotIn("Could not load volume data", box["text"])
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % (FRAMES, ROWS, COLS)})
        h.no_message_box()
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default"])
        self.assertEqual(maps["Default"].shape, (FRAMES, ROWS, COLS))
        self.assertFalse(maps["Default"].any())

    def test_wrong_shape_companion_opens_the_volume_with_default(self):
        h = self.host
        volume = self.path("scan.tif")
        write_tiff_stack(volume, oct_cube(FRAMES, ROWS, COLS))
        write_tiff_stack(self.path("scan_lmp.tiff"), np.zeros((FRAMES, ROWS, COLS - 8), np.uint8))
        h.click("Load Data...")
        h.choose_file(volume)
        self.expect_opened_with_default(
            "scan_lmp.tiff", "does not match image shape (%d, %d, %d)" % (FRAMES, ROWS, COLS), "scan.tif")

    def test_label_loader_that_raises_on_the_companion_opens_the_volume_with_default(self):
        h = self.host
        with open(self.path("np_loader.py"), "w") as fh:
            fh.write("import numpy as np\n\n\n"
                     "def load_volume_data(file_path):\n"
                     "    return np.load(file_path)\n\n\n"
                     "def load_label_map(file_path, app_name='voxmark'):\n"
                     "    return {'Read': np.load(file_path)}\n")
        np.save(self.path("scan.npy"), oct_cube(FRAMES, ROWS, COLS))
        # A label stack as the workbench saves it: np.load refuses it.
        write_tiff_stack(self.path("scan_lmp.tiff"), np.zeros((FRAMES, ROWS, COLS), np.uint8))
        test_workflows.LoaderScripts.bind(self, [("load_volume_data", "Data >>"), ("load_label_map", "Label Map >>")])
        h.click("Load Data...")
        h.choose_file(self.path("scan.npy"))
        self.expect_opened_with_default("scan_lmp.tiff", "ValueError", "scan.npy")
