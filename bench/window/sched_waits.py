#!/usr/bin/env python3
"""What ran on the window's CPUs during each long GUI-thread wait of a traced stroke run.

stroke_passes.py with VOXMARK_E2E_EVENT_TRACE=FILE writes each heartbeat wait over the threshold
with the moment its beat was stamped (CLOCK_MONOTONIC). Record the scheduler's switches and
wakeups on the window's CPUs with the same clock while it runs, from a CPU outside them:

    taskset -c 5 perf record -k CLOCK_MONOTONIC -e sched:sched_switch -e sched:sched_wakeup \\
        -e sched:sched_waking -C 0,1 -o sched.data -- sleep SECONDS
    taskset -c 5 python3 bench/window/sched_waits.py sched.data FILE [--over 16]

For each wait over --over ms inside a measured span (between a "reset" line and the next
"stats" line) that the recording covers, it prints:
- per CPU, how long each task ran during the wait, by process: the window's GUI thread (the
  main thread of the process named zolvix), the window's other threads, the display server,
  others, and "idle" (the CPU's idle task);
- the GUI thread's course: running, runnable or asleep at the stamp; each wakeup from sleep
  (with the task that woke it when sched_waking was recorded on that task's CPU; a wakeup from
  an interrupt names the task the interrupt came in; a wakeup completed 0.05 ms or more after
  its waking gives both moments and the CPU that completed it: the waker's own, held in the
  call, or the target's, which a wakeup queued to it waits for); each switch out, preempted
  (still runnable) or asleep; and how long it was runnable but not running, with each CPU's idle
  time during exactly those spans. A wakeup recorded outside the recorded CPUs is
  missed: the thread then reads as asleep until it runs, and that runnable time is not counted.

The scheduler cannot see time the host takes a virtual CPU away, nor tell the guest's own
interrupt work apart: both count as the running task's. A GUI thread asleep in the dispatcher's
wait (which the event trace shows) until the heartbeat's own thread wakes it had not been handed
the beat before that waking: the time up to the waking is the meter's delay in posting,
whatever held it; the time from the waking to the wakeup is the wakeup's own, in the waker's
call (the post not yet returned) or on the target CPU.
"""
import argparse
import collections
import re
import subprocess
import sys

# The first line of a record of `perf script` with comm, pid/tid, cpu and time before the event's
# name: (comm, pid, tid, cpu, time, event, the rest of the line).
PERF_HEADER = re.compile(r"^\s*(\S.*?)\s+(-?\d+)/(-?\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(?:\d+\s+)?(\S+):\s*(.*)$")


def read_waits(trace, over):
    waits, inside = [], False
    with open(trace) as f:
        for line in f:
            if line.startswith("reset"):
                inside = True
            elif line.startswith("stats"):
                inside = False
            m = re.match(r"wait ([\d.]+) ms, cpu ([\d.]+) ms, posted at monotonic ([\d.]+)", line)
            if m and inside and float(m.group(1)) > over:
                waits.append((float(m.group(3)), float(m.group(1)) / 1e3, float(m.group(2))))
    return waits


def read_events(data):
    out = subprocess.run(["perf", "script", "-i", data, "-F", "cpu,pid,tid,time,event,trace"],
                         capture_output=True, text=True, check=True).stdout
    # (time, cpu, kind, a, b, x): a switch from a to b (x: a's state), a wakeup of a (x: its
    # target CPU), or a waking of a by b (recorded on the waker's CPU)
    events = []
    process = {}  # tid -> (pid, comm) of a task switched out: the latest seen
    for line in out.splitlines():
        # An exited task shows as -1/-1.
        m = re.match(r"\s*(-?\d+)/(-?\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:(sched_switch|sched_wakeup|sched_waking):\s*(.*)", line)
        if not m:
            continue
        pid, tid, cpu, t, kind, rest = m.groups()
        t, cpu = float(t), int(cpu)
        if kind == "sched_switch":
            prev = re.search(r"prev_comm=(.*?) prev_pid=(\d+) prev_prio=\d+ prev_state=(\S+)", rest)
            nxt = re.search(r"next_comm=(.*?) next_pid=(\d+)", rest)
            if not prev or not nxt:
                continue
            if pid != "-1":
                process[prev.group(2)] = (pid, prev.group(1))
            events.append((t, cpu, "switch", prev.group(2), nxt.group(2), prev.group(3)))
        else:
            w = re.search(r"comm=(.*?) pid=(\d+) .*target_cpu=(\d+)", rest)
            if not w:
                continue
            if kind == "sched_wakeup":
                events.append((t, cpu, "wakeup", w.group(2), "", str(int(w.group(3)))))
            else:
                events.append((t, cpu, "waking", w.group(2), tid, ""))
    return events, process


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sched_data")
    ap.add_argument("trace")
    ap.add_argument("--over", type=float, default=16.0, help="waits over this many ms (16 unless set)")
    a = ap.parse_args()
    waits = read_waits(a.trace, a.over)
    events, process = read_events(a.sched_data)
    switches = [e for e in events if e[2] == "switch"]
    if not switches:
        sys.exit("no sched_switch events in %s" % a.sched_data)
    cpus = sorted({e[1] for e in switches})
    t_first, t_last = switches[0][0], switches[-1][0]

    def owner(tid):
        pid, comm = process.get(tid, (None, None))
        return pid, comm

    def label(tid):
        if tid == "0":
            return "idle"
        pid, comm = owner(tid)
        if comm is None:
            return "thread %s" % tid
        main_comm = owner(pid)[1] if pid else None
        if main_comm == "zolvix" or (pid == tid and comm == "zolvix"):
            return "GUI thread" if pid == tid else "window thread %s (%s)" % (tid, comm)
        if main_comm and (main_comm.startswith("Xvfb") or main_comm.startswith("Xorg")):
            return "display server"
        return "%s %s" % (comm, tid)

    gui = {tid for tid, (pid, comm) in process.items() if pid == tid and comm == "zolvix"}
    if not gui:
        sys.exit("no main thread of a process named zolvix in %s" % a.sched_data)
    print("recorded on CPUs %s from %.3f to %.3f (monotonic s); wakeups %s" %
          (",".join(map(str, cpus)), t_first, t_last,
           ("recorded" if any(e[2] == "wakeup" for e in events) else "not recorded") +
           (", with their wakers" if any(e[2] == "waking" for e in events) else "")))
    shown = 0
    for stamp, length, gui_cpu_ms in waits:
        if stamp < t_first or stamp + length > t_last:
            continue
        shown += 1
        end = stamp + length
        ms = lambda t: (t - stamp) * 1e3  # noqa: E731
        print("\nwait %.1f ms stamped at %.6f (the GUI thread's clock counted %.1f ms)" % (length * 1e3, stamp, gui_cpu_ms))
        # Who runs on each CPU at each moment of the wait.
        spans = {}  # cpu -> [(start, end, tid)]
        for c in cpus:
            on = [e for e in switches if e[1] == c]
            before = [e for e in on if e[0] < stamp]
            running, since = (before[-1][4] if before else None), stamp
            lst = []
            for t, _, _, _, nxt, _ in on:
                if t < stamp:
                    continue
                if t > end:
                    break
                if running is not None:
                    lst.append((since, t, running))
                running, since = nxt, t
            if running is not None:
                lst.append((since, end, running))
            spans[c] = lst
            ran = collections.Counter()
            for s, e, tid in lst:
                ran[label(tid)] += e - s
            parts = ["%s %.1f ms" % (k, v * 1e3) for k, v in ran.most_common() if v * 1e3 >= 0.1]
            print("  CPU %d: %s" % (c, "; ".join(parts) if parts else "nothing recorded"))
        # The GUI thread's course, from its state at the stamp.
        mine = [e for e in events if (e[2] == "switch" and (e[3] in gui or e[4] in gui)) or (e[2] in ("wakeup", "waking") and e[3] in gui)]
        state, waker = "asleep", None
        for t, c, kind, x, y, z in mine:
            if t >= stamp:
                break
            if kind == "waking":
                waker = (y, c, t)
            elif kind == "switch":
                state = "running" if y in gui else ("runnable" if z.startswith("R") else "asleep")
                if y in gui:
                    waker = None
            elif kind == "wakeup":
                if state == "asleep":
                    state = "runnable"
                waker = None
        course = ["%s at the stamp" % state]
        runnable_from = stamp if state == "runnable" else None
        waiting = []  # spans runnable but not running
        for t, c, kind, x, y, z in mine:
            if t < stamp or t > end:
                continue
            if kind == "waking":
                waker = (y, c, t)
            elif kind == "wakeup":
                if state == "asleep":
                    by = ""
                    if waker:
                        # An interrupt's wakeup is recorded in the task it interrupted.
                        who = "an interrupt (of the idle task)" if waker[0] == "0" else label(waker[0])
                        by = " by %s on CPU %d" % (who, waker[1])
                        # The wakeup is recorded where it completes: on the waker's CPU, or on
                        # the target's when it was queued to that one (which must then act).
                        if (t - waker[2]) * 1e3 >= 0.05:
                            by += " at +%.2f, done %.2f ms later on CPU %d" % (
                                ms(waker[2]), (t - waker[2]) * 1e3, c)
                    course.append("+%.2f woken%s, for CPU %s" % (ms(t), by, z))
                    state, runnable_from = "runnable", t
                waker = None
            elif x in gui:
                if z.startswith("R"):
                    course.append("+%.2f preempted on CPU %d by %s" % (ms(t), c, label(y)))
                    state, runnable_from = "runnable", t
                else:
                    course.append("+%.2f sleeps (%s)" % (ms(t), z))
                    state, runnable_from = "asleep", None
            else:
                course.append("+%.2f runs on CPU %d" % (ms(t), c))
                if runnable_from is not None:
                    waiting.append((runnable_from, t))
                state, runnable_from, waker = "running", None, None
        if state == "runnable" and runnable_from is not None:
            waiting.append((runnable_from, end))
        print("  GUI thread: " + "; ".join(course))
        if waiting:
            total = sum(e - s for s, e in waiting)
            idle = collections.Counter()
            for s0, e0 in waiting:
                for c in cpus:
                    for s, e, tid in spans[c]:
                        if tid == "0":
                            idle[c] += max(0.0, min(e, e0) - max(s, s0))
            print("  runnable but not running %.1f ms; meanwhile idle: %s" %
                  (total * 1e3, ", ".join("CPU %d %.1f ms" % (c, idle[c] * 1e3) for c in cpus)))
    if shown == 0:
        print("\nno wait over %.0f ms in a measured span lies inside the recording" % a.over)


if __name__ == "__main__":
    main()
