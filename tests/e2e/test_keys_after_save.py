"""The undo keys in the real window, where the keyboard was left by what the user did last: the
Save... button after its file dialog closed, the frame box after a number was typed into it.

No window manager runs under the X server here, so nothing hands the activation back to the host
window when a dialog closes: the keys still reach the window's focus widget, but no shortcut
matches. The keys are pressed as they come, without activating the window first.
"""
import ast

import numpy as np

from e2e_host import HostTest, oct_cube


class UndoKeys(HostTest):

    def canvases(self):
        items = [i for i in self.host.call("items", **{"class": "plotkit::ImageItem"})["items"] if i["w"] > 10]
        return sorted([i for i in items if "VoxmarkPlot" in i["owners"]], key=lambda i: i["x"])[0]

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

    def press(self, keys):
        """Types a key chord into whatever window has the keys now; returns once the window has
        handled its key releases."""
        h = self.host
        mark = h.call("input_mark")
        h.xdo("key", keys)
        h.call("wait_input", mouse=mark["mouse"], keys=mark["keys"] + len(keys.split("+")))

    def click_at(self, widget):
        h = self.host
        x, y = h.center(widget)
        h.xdo("mousemove", "--sync", x, y)
        h.xdo("click", 1)

    def paint(self):
        h = self.host
        self.load_volume(oct_cube())
        h.wait(**{"class": "QLabel", "contains": "Vol 1/1"})
        h.click("Brush")
        bscan = self.canvases()
        cx, cy = h.center(bscan)
        h.stroke([(cx - 30, cy), (cx, cy + 3), (cx + 30, cy)])
        painted = self.maps()["Default"]
        self.assertGreater(np.count_nonzero(painted), 0, "the stroke painted nothing")
        return (cx, cy), painted

    def undo_and_redo(self, over, painted, keys_at):
        """Ctrl+Z with the cursor over the B-scan takes the stroke back, Ctrl+Y brings it again;
        the keys stay where the user left them."""
        h = self.host
        h.xdo("mousemove", "--sync", *over)
        self.press("ctrl+z")
        self.assertEqual(h.call("focus").get("name"), keys_at)
        self.assertEqual(np.count_nonzero(self.maps()["Default"]), 0, "Ctrl+Z did not undo the stroke")
        h.xdo("mousemove", "--sync", *over)
        self.press("ctrl+y")
        np.testing.assert_array_equal(self.maps()["Default"], painted, err_msg="Ctrl+Y did not redo the stroke")

    def test_ctrl_z_after_save_undoes_the_stroke(self):
        h = self.host
        over, painted = self.paint()
        # Save... pressed with the mouse, as a hand does: the button keeps the keys.
        self.click_at(h.find(**{"class": "QAbstractButton", "text": "Save..."}))
        target = self.path("labels.tif")
        h.choose_file(target)
        h.wait_log(" to " + target)
        self.undo_and_redo(over, painted, "pushButton")

    def test_ctrl_z_after_typing_a_frame_number_undoes_the_stroke(self):
        h = self.host
        over, painted = self.paint()
        h.call("activate")
        self.click_at(h.find(name="spinBox_current_frame_idx"))
        self.press("ctrl+a")
        h.xdo("type", "3")
        self.press("Return")
        h.wait(name="spinBox_current_frame_idx", text="3")
        self.undo_and_redo(over, painted, "spinBox_current_frame_idx")
