"""The driver's heartbeat sees every stall of the GUI thread: work the window does in a timer
as much as work in a queued call. The bench scripts run the window with the plain Unix event
dispatcher (QT_NO_GLIB=1), which runs timers outside the loop passes the older meter times, so
these tests run under it too."""
import os

from e2e_host import HostTest

HOLD_MS = 40


class StallMeter(HostTest):

    def setUp(self):
        self._glib = os.environ.get("QT_NO_GLIB")
        os.environ["QT_NO_GLIB"] = "1"
        self.addCleanup(self._restore_glib)
        super().setUp()

    def _restore_glib(self):
        if self._glib is None:
            os.environ.pop("QT_NO_GLIB", None)
        else:
            os.environ["QT_NO_GLIB"] = self._glib

    def test_heartbeat_sees_work_in_timers_and_queued_calls(self):
        # One-sided: the stall shown is at least the work done; a busy machine only adds to it.
        h = self.host
        for via in ("timer", "queued"):
            with self.subTest(via=via):
                h.call("loop_reset")
                h.call("hold", ms=HOLD_MS, via=via)
                beat = h.call("loop_stats")["heartbeat"]
                self.assertGreaterEqual(beat["max_ms"], HOLD_MS, beat)
                self.assertGreaterEqual(beat["over_16"], 1, beat)
                self.assertTrue(any(ms >= HOLD_MS for _, ms in beat["long"]), beat)
