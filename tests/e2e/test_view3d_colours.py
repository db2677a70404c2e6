"""The 3-D view of the real window draws every label in its own catalogue colour, whatever the top
value of the map it shows."""
import os
import re

import numpy as np

from e2e_host import HostTest, wait_until
from test_workflows import DROP_VARIABLE, FRAMES, ROWS, COLS

HERE = os.path.dirname(os.path.abspath(__file__))


def catalogue_colours():
    """Label value -> (r, g, b) of the built-in catalogue, read from its source table."""
    src = open(os.path.join(HERE, "..", "..", "zolvix_ext_voxmark", "core", "label_catalogue.cpp")).read()
    body = src.split("kCatalogueColors", 1)[1].split("};", 1)[0]
    triples = [tuple(int(v) for v in m) for m in re.findall(r"\{(\d+),\s*(\d+),\s*(\d+)\}", body)]
    return {v + 1: np.array(c) for v, c in enumerate(triples)}


class View3dColours(HostTest):

    def view3d(self):
        h = self.host
        view = h.find(**{"class": "voxmark::VtkImageView"})
        if not view.get("found"):
            view = h.find(**{"class": "voxmark::VtkOpenGLView"})
        self.assertTrue(view.get("found"), "the 3-D view is not shown")
        return view

    def near(self, pixels, rgb, tol=8):
        return np.all(np.abs(pixels - rgb) <= tol, axis=1)

    def test_labels_keep_their_colours_beside_a_high_value(self):
        h = self.host
        colours = catalogue_colours()
        self.assertGreaterEqual(len(colours), 152)
        self.load_volume(np.full((FRAMES, ROWS, COLS), 128, np.uint8))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        # Flat lighting: a label's pixels carry its table colour itself.
        h.call("set_current", target={"class": "QComboBox", "text": "Studio"}, text="Ambient")
        view = self.view3d()
        # Left of the camera orientation widget, whose axes and letters are no labels.
        rect = {"x": view["x"] + 4, "y": view["y"] + 4, "w": int(view["w"] * 0.7), "h": view["h"] - 8}
        target = h.find(**{"class": "QPushButton", "text": "Load Data..."})
        previous = None
        for top in (60, 152, 160, 200, 250):
            with self.subTest(top=top):
                labels = np.zeros((FRAMES, ROWS, COLS), np.uint8)
                third = COLS // 3
                labels[:, 8:56, 2:third - 2] = 1
                labels[:, 8:56, third + 2:2 * third - 2] = 2
                labels[:, 8:56, 2 * third + 2:COLS - 2] = 3
                labels[FRAMES - 1, 20:40, third + 6:third + 10] = top  # one high value on one frame
                name = "top%d" % top
                h.ws_set(name, labels)
                tree = wait_until(lambda: (lambda t: t if name in t.get("items", []) else None)(
                    h.wait(**{"name": "variables_tree", "nonempty": True})), "%s in the variables tree" % name)
                start = tuple(tree["row_centres"][tree["items"].index(name)])
                h.drag(start, h.center(target), accepted_status=DROP_VARIABLE)
                h.wait_log("Loaded label from workspace variable: %s" % name)
                # The view draws the new map quickly first, then at full quality; on a busy
                # machine the quick picture can hold still for a while. Every map has the same
                # three bars, so the picture is taken once it differs from the last map's, holds
                # still, and shows each bar and the catalogued top value in its own colour; a
                # picture that never does fails the test at the deadline.
                seen = {"px": None, "counts": None}

                def settled():
                    px = h.grab_rgb(rect).reshape(-1, 3).astype(int)
                    counts = {v: int(self.near(px, colours[v]).sum()) for v in (1, 2, 3)}
                    top_drawn = top not in colours or int(self.near(px, colours[top]).sum()) > 5
                    changed = previous is None or not np.array_equal(px, previous)
                    still = seen["px"] is not None and np.array_equal(px, seen["px"])
                    seen.update(px=px, counts=counts)
                    return changed and still and min(counts.values()) > 200 and top_drawn

                wait_until(settled, lambda: "map %s drawn anew and settled, labels 1, 2, 3 and %d in their own "
                           "colours (last counts of 1, 2, 3: %s)" % (name, top, seen["counts"]), interval=0.2)
                px, counts = seen["px"], seen["counts"]
                previous = px
                self.assertGreater(min(counts.values()), 200,
                                   "labels 1, 2 and 3 are not drawn in their own colours: %s" % counts)
                background = self.near(px, np.array([43, 43, 43]), tol=3)
                own = np.zeros(len(px), bool)
                for v in (1, 2, 3):
                    own |= self.near(px, colours[v])
                rest = px[~own & ~background]
                black = int(self.near(rest, np.array([0, 0, 0]), tol=20).sum())
                self.assertLess(black, 20, "label pixels drawn black")
                if top in colours:
                    # A catalogued top value: its own colour, and (apart from the edges where the
                    # view blends a label with the background) no other.
                    self.assertGreater(int(self.near(px, colours[top]).sum()), 5,
                                       "label %d is not drawn in its own colour" % top)
