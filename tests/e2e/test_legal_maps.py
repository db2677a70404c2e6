"""Label maps are taken whenever their values are whole numbers 0..255, whatever their element type
and however many labels they hold: a plain map of labels 1..49 (50 values with the background), a
float map of whole values, and a workspace array of 60 values answered "Label data" each load in
the real window, by the roads a user takes."""
import struct

import numpy as np

import test_workflows  # its helpers; imported as a module so that its tests do not run here again
from e2e_host import HostTest, oct_cube, write_tiff_stack

FRAMES, ROWS, COLS = test_workflows.FRAMES, test_workflows.ROWS, test_workflows.COLS
DROP_VARIABLE = test_workflows.DROP_VARIABLE


def write_float_tiff(path, volume):
    """A multi-page, uncompressed, one-channel 32-bit float TIFF: one page per frame."""
    volume = np.ascontiguousarray(volume, dtype="<f4")
    frames, rows, cols = volume.shape
    out = bytearray(b"II*\x00" + struct.pack("<I", 0))
    prev_link = 4
    for f in range(frames):
        data = volume[f].tobytes()
        data_at = len(out)
        out += data
        entries = [
            (256, 4, 1, cols), (257, 4, 1, rows), (258, 3, 1, 32), (259, 3, 1, 1),
            (262, 3, 1, 1), (273, 4, 1, data_at), (277, 3, 1, 1), (278, 4, 1, rows),
            (279, 4, 1, len(data)), (284, 3, 1, 1), (339, 3, 1, 3),  # SampleFormat: IEEE float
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


def labels_up_to(top, shape=(FRAMES, ROWS, COLS)):
    """Every value 0..top in turn over the voxels (top + 1 distinct values)."""
    return (np.arange(np.prod(shape)) % (top + 1)).reshape(shape)


class LegalMaps(HostTest):

    def opened_without_a_box(self):
        """The load is done (its status text shows) and no box was raised about the maps."""
        h = self.host
        h.wait_status("Volume data loaded successfully")
        h.wait(**{"class": "QLabel", "contains": "Shape: %d x %d x %d" % (FRAMES, ROWS, COLS)})
        h.no_message_box()

    def load_label_map_file(self, path):
        h = self.host
        h.click("Load Label Map...")
        h.choose_file(path)
        h.wait_status("Loaded label map: " + path)
        h.no_message_box()

    def test_a_map_of_labels_1_to_49_loads_as_companion_and_through_load_label_map(self):
        h = self.host
        labels = labels_up_to(49).astype(np.uint8)
        self.assertEqual(len(np.unique(labels)), 50)
        volume = self.path("scan.tif")
        write_tiff_stack(volume, oct_cube(FRAMES, ROWS, COLS))
        write_tiff_stack(self.path("scan_lmp.tiff"), labels)
        h.click("Load Data...")
        h.choose_file(volume)
        self.opened_without_a_box()
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default"])
        np.testing.assert_array_equal(maps["Default"], labels)

        other = self.path("labels49.tif")
        write_tiff_stack(other, labels[::-1].copy())
        self.load_label_map_file(other)
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default", "Default_1"])
        np.testing.assert_array_equal(maps["Default_1"], labels[::-1])

    def test_a_float_map_of_whole_values_loads_as_companion_and_through_load_label_map(self):
        h = self.host
        labels = labels_up_to(3).astype(np.float32)
        volume = self.path("scan.tif")
        write_tiff_stack(volume, oct_cube(FRAMES, ROWS, COLS))
        write_float_tiff(self.path("scan_lmp.tiff"), labels)
        h.click("Load Data...")
        h.choose_file(volume)
        self.opened_without_a_box()
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default"])
        self.assertEqual(maps["Default"].dtype, np.uint8)
        np.testing.assert_array_equal(maps["Default"], labels.astype(np.uint8))

        wide = labels_up_to(255).astype(np.float32)
        other = self.path("float_labels.tif")
        write_float_tiff(other, wide)
        self.load_label_map_file(other)
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default", "Default_1"])
        np.testing.assert_array_equal(maps["Default_1"], wide.astype(np.uint8))

    def test_a_workspace_array_of_60_values_answered_label_data_loads(self):
        h = self.host
        self.load_volume(oct_cube(FRAMES, ROWS, COLS))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        labels = labels_up_to(59).astype(np.uint8)
        h.ws_set("seg60", labels)
        tree = h.wait(**{"name": "variables_tree", "nonempty": True})
        target = h.find(**{"class": "QPushButton", "text": "Load Data..."})
        h.drag(tuple(tree["row_centres"][0]), h.center(target), accepted_status=DROP_VARIABLE)
        box = h.answer("Label data", title="Select Data Type")
        self.assertIn("seg60", box["text"])
        h.wait_log("Loaded label from workspace variable: seg60")
        h.no_message_box()
        maps = test_workflows.Labeling.maps(self)
        self.assertEqual(sorted(maps), ["Default", "seg60"])
        np.testing.assert_array_equal(maps["seg60"], labels)
