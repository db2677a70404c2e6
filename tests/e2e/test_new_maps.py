"""A new label map in the running workbench: it costs no memory until it is painted, with the
3-D view shown, and painting it shows the labels in every view as for any map."""
import numpy as np

from e2e_host import HostTest, oct_cube

# 32 MiB per label map: what a new map would cost if anything read it (its copy for the 3-D view
# and that view's texture as much again).
FRAMES, ROWS, COLS = 128, 256, 1024
MAP_MIB = FRAMES * ROWS * COLS / float(1 << 20)


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS for process %d" % pid)


class NewMaps(HostTest):
    def view3d(self):
        for cls in ("voxmark::VtkImageView", "voxmark::VtkOpenGLView"):
            view = self.host.find(**{"class": cls})
            if view.get("found"):
                return view
        self.fail("no 3-D view on screen")

    def next_pictures(self, view, count=2):
        """Waits until the 3-D view has shown `count` more pictures than it had (the first may have
        been under way before the change looked for)."""
        return self.host.wait(**{"class": view["class"], "min_frames": view.get("frames", 0) + count})

    def test_an_added_map_costs_nothing_until_painted_then_shows_its_labels(self):
        h = self.host
        self.load_volume(np.tile(oct_cube(8, ROWS, COLS), (FRAMES // 8, 1, 1)))
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        view = self.next_pictures(self.view3d())

        before = rss_mib(h.proc.pid)
        h.click("Add...")
        h.call("input", text="second")
        h.wait(name="treeWidget_maps", min_items=2)
        view = self.next_pictures(view)
        grown = rss_mib(h.proc.pid) - before
        self.assertLess(grown, 8, "adding an empty map of %.0f MiB grew the process by %.0f MiB" % (MAP_MIB, grown))

        # Painted, the new map holds the stroke, and the 3-D view, which drew nothing for it,
        # shows it.
        shown = h.grab_rgb(view)
        h.click("Brush")
        items = [i for i in h.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        bscan = sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0]
        cx, cy = h.center(bscan)
        h.stroke([(cx - 60, cy), (cx, cy + 4), (cx + 60, cy)])
        changed = False
        for _ in range(8):  # the edit's update, then the refined and full-quality pictures
            view = self.next_pictures(view, 1)
            if (h.grab_rgb(view) != shown).any():
                changed = True
                break
        self.assertTrue(changed, "the 3-D view does not show the labels painted into the new map")
        maps = self.maps()
        self.assertGreater(int(np.count_nonzero(maps["second"])), 0, "the stroke is not in the new map")
        self.assertEqual(int(np.count_nonzero(maps["Default"])), 0, "the stroke went into another map")

    def maps(self):
        """The label maps as the window holds them, published through "Save to WS"."""
        h = self.host
        done = "Saved label maps to workspace variables"
        before = h.log_count(done)
        h.click("Save to WS")
        h.call("input")
        h.wait_log(done, count=before + 1)
        return {n: h.ws_get(n) for n in ("Default", "second")}
