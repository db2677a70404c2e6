"""The driver's heartbeat sees every stall of the GUI thread: work the window does in a timer
as much as work in a queued call. The bench scripts run the window with the plain Unix event
dispatcher (QT_NO_GLIB=1), which runs timers outside the loop passes the older meter times, so
these tests run under it too."""
import os

from e2e_host import HostTest, wait_until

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

    def test_heartbeat_tells_the_threads_own_work_from_its_wait(self):
        # A hold of HOLD_MS on the thread's processor clock, begun while a beat waits: that wait
        # holds at least HOLD_MS of the GUI thread's processor time, however long the machine
        # kept the thread from a CPU; and no wait holds more processor time than it lasted.
        h = self.host
        h.call("loop_reset")
        h.call("hold", ms=HOLD_MS, via="queued", clock="cpu")
        beat = h.call("loop_stats")["heartbeat"]
        self.assertGreaterEqual(beat["cpu_max_ms"], HOLD_MS, beat)
        self.assertLessEqual(beat["cpu_max_ms"], beat["max_ms"] + 0.5, beat)
        self.assertLessEqual(beat["cpu_of_max_ms"], beat["max_ms"] + 0.5, beat)

    def test_heartbeat_gives_the_processor_time_of_its_longest_wait(self):
        # cpu_of_max_ms is the processor time of the longest wait, not of another one. The hold
        # is long beside any wait the machine's load alone makes, so the longest wait is the
        # hold's; the figures are taken once short waits have followed it, so that the longest
        # wait is neither the first nor the last one recorded.
        h = self.host
        hold = 5 * HOLD_MS
        h.call("loop_reset")
        wait_until(lambda: h.call("loop_stats")["heartbeat"]["beats"] >= 3, "beats before the hold")
        h.call("hold", ms=hold, via="queued", clock="cpu")
        after = h.call("loop_stats")["heartbeat"]["beats"]
        wait_until(lambda: h.call("loop_stats")["heartbeat"]["beats"] >= after + 3, "beats after the hold")
        beat = h.call("loop_stats")["heartbeat"]
        self.assertGreaterEqual(beat["max_ms"], hold, beat)
        self.assertGreaterEqual(beat["cpu_of_max_ms"], hold, beat)
        self.assertLessEqual(beat["cpu_of_max_ms"], beat["max_ms"] + 0.5, beat)

    def test_x_ping_sees_a_stall_from_outside(self):
        # The ping meter of the bench scripts: the window answers pings from its GUI thread, so
        # a hold keeps a ping waiting. The hold is long beside the 5 ms between pings so that a
        # ping is sent during it even when the sender itself waits for a core.
        from xping import XPing
        h = self.host
        ping = XPing(h.proc.pid)
        ping.start()
        self.addCleanup(ping.stop)
        wait_until(lambda: ping.answered > 0, "a first answer to a ping")
        hold = 300
        ping.reset()
        h.call("hold", ms=hold, via="timer")
        last = ping.last_sent()
        wait_until(lambda: ping.answered_up_to(last), "answers to the pings sent during the hold")
        self.assertGreaterEqual(ping.max_ms(waiting=False), hold / 2)
