"""A meter of the GUI thread's stalls taken from outside the process: an X ping every 5 ms.

The window manager protocol's ping (_NET_WM_PING) is a client message sent to a top-level
window; the toolkit answers it from its GUI thread, by sending the message back to the root
window. While the GUI thread is busy the pings wait in its queue, so the longest time a ping
waited for its answer is the longest stall (to within the 5 ms between pings), whatever the
thread was doing: painting, timers, queued calls, waits on other threads.

    ping = XPing(pid)        # the top-level windows of process `pid` that take pings
    ping.start()
    ping.reset(); ...; ping.max_ms()
    ping.stop()

Needs python3-xlib (installed by scripts/install-deps.sh) and an X server (xvfb-run).
"""
import select
import threading
import time

from Xlib import X, display
from Xlib.protocol import event


class XPing:
    def __init__(self, pid, every=0.005):
        self.pid = pid
        self.every = every
        self._lock = threading.Lock()
        self._sent = {}      # ping stamp -> send time
        self._worst = 0.0    # longest answered wait since reset, s
        self._stamp = 0      # the last ping sent
        self._stop = threading.Event()
        self._thread = None
        self.answered = 0

    def _windows(self, d):
        """The mapped top-level windows of the process that list _NET_WM_PING among their protocols."""
        root = d.screen().root
        pid_atom = d.intern_atom("_NET_WM_PID")
        ping_atom = d.intern_atom("_NET_WM_PING")
        found = []
        for w in root.query_tree().children:
            try:
                prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                if not prop or prop.value[0] != self.pid:
                    continue
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                if ping_atom in (w.get_wm_protocols() or ()):
                    found.append(w)
            except Exception:  # a window that went away while looked at
                continue
        return found

    def start(self, timeout=60.0):
        d = display.Display()
        deadline = time.monotonic() + timeout
        while not (windows := self._windows(d)):
            if time.monotonic() > deadline:
                raise RuntimeError("no window of process %d takes _NET_WM_PING" % self.pid)
            time.sleep(0.1)
        # The window of the largest area is the main window.
        self._target = max(windows, key=lambda w: w.get_geometry().width * w.get_geometry().height)
        self._display = d
        # The toolkit sends its answer to the root window for clients that select StructureNotify
        # there (or SubstructureRedirect, which only a window manager may select).
        d.screen().root.change_attributes(event_mask=X.StructureNotifyMask)
        d.flush()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        d = self._display
        root = d.screen().root
        protocols = d.intern_atom("WM_PROTOCOLS")
        ping = d.intern_atom("_NET_WM_PING")
        stamp = 1
        next_at = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_at:
                ev = event.ClientMessage(window=self._target, client_type=protocols,
                                         data=(32, [ping, stamp, self._target.id, 0, 0]))
                with self._lock:
                    self._sent[stamp] = time.monotonic()
                    self._stamp = stamp
                self._target.send_event(ev, event_mask=X.NoEventMask)
                d.flush()
                stamp += 1
                next_at += self.every
                if next_at < now:  # never send a burst to catch up
                    next_at = now + self.every
            while d.pending_events():
                e = d.next_event()
                if e.type == X.ClientMessage and e.window == root and e.client_type == protocols:
                    fmt, data = e.data
                    if data[0] != ping:
                        continue
                    with self._lock:
                        sent = self._sent.pop(data[1], None)
                        if sent is not None:
                            self.answered += 1
                            self._worst = max(self._worst, time.monotonic() - sent)
            # Sleep until the next ping is due or an answer arrives.
            select.select([d.fileno()], [], [], max(0.0, next_at - time.monotonic()))

    def _outstanding(self):
        """The longest wait of a ping not answered yet, s (a stall still going on)."""
        now = time.monotonic()
        return max((now - t for t in self._sent.values()), default=0.0)

    def reset(self):
        with self._lock:
            self._worst = 0.0
            # A ping sent before the reset and answered after it belongs to the earlier period.
            self._sent.clear()

    def max_ms(self, waiting=True):
        """The longest wait since the reset, ms; with `waiting`, pings still waiting count too."""
        with self._lock:
            return 1e3 * max(self._worst, self._outstanding() if waiting else 0.0)

    def last_sent(self):
        with self._lock:
            return self._stamp

    def answered_up_to(self, stamp):
        """Whether every ping up to `stamp` (since the reset) was answered."""
        with self._lock:
            return not any(s <= stamp for s in self._sent)

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join()
        try:
            self._display.close()
        except Exception:
            pass


class XPingProcess:
    """XPing run in a process of its own, with the same calls. In the driver's process the
    pinger shared the interpreter lock with the thread that sends input and waits for the
    window's answers, so its own waits for the lock were counted as the window's stalls. The
    process asks for a real-time priority (which root may give it) so that, on busy cores, the
    meter's own wait for a core is not counted either; `priority` says what it got. Given `cpus`,
    it runs on those: sending and reading a ping every 5 ms costs the interpreter about a fifth
    of a core, which at a real-time priority on the window's own cores would be taken from the
    window it measures."""

    def __init__(self, pid, every=0.005, cpus=None):
        import subprocess
        import sys
        where = ",".join(map(str, sorted(cpus))) if cpus else ""
        self._proc = subprocess.Popen([sys.executable, __file__, str(pid), str(every), where],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.priority = self._ask("priority")

    def _ask(self, what):
        self._proc.stdin.write(what + "\n")
        self._proc.stdin.flush()
        answer = self._proc.stdout.readline().strip()
        if not answer:
            raise RuntimeError("the X ping process ended (asked: %s)" % what)
        return answer

    def start(self, timeout=60.0):
        self._ask("start %f" % timeout)

    def reset(self):
        self._ask("reset")

    def max_ms(self, waiting=True):
        return float(self._ask("max %d" % int(waiting)))

    def stop(self):
        if self._proc.poll() is None:
            self._ask("stop")
            self._proc.wait()


def _serve(pid, every, cpus):
    """The X ping process: one command a line on stdin, one answer a line on stdout."""
    import os
    import sys
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
        priority = "real-time (SCHED_FIFO 1)"
    except (PermissionError, OSError):
        priority = "normal"
    priority += ", CPUs " + ",".join(map(str, sorted(os.sched_getaffinity(0))))
    ping = XPing(pid, every)
    for line in sys.stdin:
        cmd, _, arg = line.strip().partition(" ")
        if cmd == "priority":
            answer = priority
        elif cmd == "start":
            ping.start(float(arg))
            answer = "ok"
        elif cmd == "reset":
            ping.reset()
            answer = "ok"
        elif cmd == "max":
            answer = "%.3f" % ping.max_ms(bool(int(arg)))
        elif cmd == "stop":
            ping.stop()
            print("ok", flush=True)
            return
        else:
            answer = "unknown command"
        print(answer, flush=True)


if __name__ == "__main__":
    import sys
    _serve(int(sys.argv[1]), float(sys.argv[2]),
           {int(c) for c in sys.argv[3].split(",") if c} if len(sys.argv) > 3 else None)
