#!/usr/bin/env python3
"""Where the window's virtual CPUs were during each long GUI-thread wait, from timer samples.

A sibling of sched_waits.py. Record the window's CPUs with a sampling timer beside the
scheduler's events, with the clock of the driver's event trace, from a CPU outside them:

    taskset -c 5 perf record -k CLOCK_MONOTONIC -e 'cpu-clock/freq=2000/' -g \\
        -e sched:sched_switch -e sched:sched_wakeup -e sched:sched_waking -C 0,1 -o run.data
    taskset -c 5 python3 bench/window/sample_waits.py run.data TRACE [--over 16]

The sampler takes a sample on each recorded CPU every 0.5 ms from a timer interrupt, on the idle
task too. A gap between two samples on a CPU is time in which that CPU took no timer interrupt:
the host did not run it, the guest ran with interrupts off (a sample taken as interrupts come
back on is charged to the kernel function that turned them on), or the timer's interrupt was
held back. Scheduler events recorded inside a gap show that guest code ran at those moments.
For each wait over --over ms inside a measured span (between a "reset" line and the next
"stats" line of TRACE) it prints:
- per CPU, the samples taken during the wait by task (the GUI thread is the main thread of the
  process named zolvix; "window thread" is another of its threads; "display server" is Xvfb),
  and every gap over --gap ms that overlaps the wait, with its start relative to the stamp;
- the GUI thread's samples by the first frame of its stack outside the kernel (the function of
  the window, the toolkit or a library it was in), and how many were taken in the kernel.
The GUI thread's own clock for the wait (from the trace) is printed beside: samples short of it
by far mean the clock ran while the CPU did not.

A gap says something only if the sampler was sampling: perf throttles an event whose interrupts
take too long, and drops records its buffer cannot take. The script reads both from the
record's raw dump and marks a gap that overlaps a throttled span on its CPU (of any recorded
event: the script does not tell the events apart) or a loss "(sampler off)"; a loss without a
time puts every gap in doubt.
"""
import argparse
import collections
import re
import subprocess
import sys
import tempfile

from sched_waits import PERF_HEADER as HEADER, read_waits


def read_samples(data):
    """(time, cpu, pid, tid, comm, first user frame, in kernel) per cpu-clock sample."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,cpu,time,event,ip,sym,dso"],
                         capture_output=True, text=True, check=True).stdout
    samples = []
    current, frames = None, []

    def close():
        if current is None:
            return
        user = next((f for f in frames if "[kernel.kallsyms]" not in f), None)
        kernel = bool(frames) and "[kernel.kallsyms]" in frames[0]
        samples.append(current + (user or "(no user frame)", kernel))

    for line in out.splitlines():
        m = HEADER.match(line)
        if m or (line and not line[0].isspace()):
            # Every record starts with an unindented line; its stack lines are indented.
            close()
            current, frames = None, []
            if not m:
                continue
            if m.group(6).startswith("cpu-clock"):
                comm, pid, tid, cpu, t = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), float(m.group(5))
                current = (t, cpu, pid, tid, comm)
            continue
        if current is not None and line.strip():
            parts = line.strip().split(None, 1)
            if len(parts) == 2:
                frames.append(parts[1])
    close()
    return samples


def read_sampler_off(data):
    """Per CPU, the spans (start, end) in seconds in which the sampler was throttled, and the
    moments at which records were lost (on any CPU: a lost record names no CPU of its own)."""
    # perf's warnings go to a file: a pipe read only after the dump would fill and stall it.
    errors = tempfile.TemporaryFile(mode="w+")
    dump = subprocess.Popen(["perf", "report", "-D", "-i", data], stdout=subprocess.PIPE, stderr=errors, text=True)
    # A CPU's throttled span runs from the first THROTTLE to the UNTHROTTLE that leaves none
    # open (two events may be throttled at once on one CPU).
    throttled, since, depth, lost = collections.defaultdict(list), {}, collections.Counter(), []
    pattern = re.compile(r"^(\d+) (\d+) 0x[0-9a-f]+ \[0x[0-9a-f]+\]: PERF_RECORD_(THROTTLE|UNTHROTTLE|LOST)")
    for line in dump.stdout:
        if "PERF_RECORD_" not in line:
            continue
        m = pattern.match(line)
        if not m:
            if "PERF_RECORD_LOST" in line:
                lost.append(None)  # a loss without a time: every gap is in doubt
            continue
        cpu, t, kind = int(m.group(1)), int(m.group(2)) / 1e9, m.group(3)
        if kind == "THROTTLE":
            if depth[cpu] == 0:
                since[cpu] = t
            depth[cpu] += 1
        elif kind == "UNTHROTTLE":
            depth[cpu] = max(0, depth[cpu] - 1)
            if depth[cpu] == 0:
                throttled[cpu].append((since.pop(cpu, float("-inf")), t))
        else:
            lost.append(t if t > 0 else None)  # perf writes some losses with time 0
    if dump.wait() != 0:
        errors.seek(0)
        sys.exit(f"perf report -D failed on {data}: {errors.read().strip()[-500:]}")
    if None in lost:
        lost = [float("-inf"), float("inf")]
    for cpu, t in since.items():
        throttled[cpu].append((t, float("inf")))
    return throttled, lost


def classify(pid, tid, comm, gui_tids):
    if pid == 0:
        return "idle"
    if tid in gui_tids:
        return "GUI thread"
    if comm == "Xvfb":
        return "display server"
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("trace")
    ap.add_argument("--over", type=float, default=16.0)
    ap.add_argument("--gap", type=float, default=1.5, help="gaps over this many ms are listed (default 1.5)")
    args = ap.parse_args()

    waits = read_waits(args.trace, args.over)
    samples = read_samples(args.data)
    throttled, lost = read_sampler_off(args.data)
    if not samples:
        sys.exit("no cpu-clock samples in " + args.data)
    # The window's processes: the main thread of a process named zolvix is its GUI thread.
    window_pids = {s[2] for s in samples if s[4] == "zolvix" and s[2] == s[3]}
    gui_tids = set(window_pids)
    by_cpu = collections.defaultdict(list)
    for s in samples:
        by_cpu[s[1]].append(s)
    for cpu in by_cpu:
        by_cpu[cpu].sort()
    first, last = samples[0][0], max(s[0] for s in samples)
    print(f"{len(samples)} samples on CPUs {sorted(by_cpu)}; {len(waits)} waits over {args.over} ms in the trace; "
          f"sampler throttled {sum(len(v) for v in throttled.values())} times, "
          + ("records lost without a time (every gap in doubt)" if lost and lost[0] == float("-inf")
             else f"records lost {len(lost)} times"))
    for stamp, length, gui_cpu in waits:
        end = stamp + length
        if stamp < first or end > last:
            continue
        print(f"wait {length * 1e3:.1f} ms stamped at {stamp:.6f} (the GUI thread's clock counted {gui_cpu:.1f} ms)")
        gui_frames = collections.Counter()
        gui_kernel = 0
        for cpu in sorted(by_cpu):
            seq = by_cpu[cpu]
            inside = [s for s in seq if stamp <= s[0] <= end]
            counts = collections.Counter()
            for t, _, pid, tid, comm, user, kernel in inside:
                kind = classify(pid, tid, comm, gui_tids)
                if kind is None:
                    kind = "window thread " + comm if pid in window_pids else comm
                counts[kind] += 1
                if kind == "GUI thread":
                    gui_frames[user] += 1
                    gui_kernel += kernel
            # Gaps overlapping the wait: between consecutive samples, the one before the stamp included.
            times = [s[0] for s in seq]
            lo = max(0, next((i for i, t in enumerate(times) if t >= stamp), len(times)) - 1)
            gaps = []
            for a, b in zip(times[lo:], times[lo + 1:]):
                if a > end:
                    break
                if b >= stamp and (b - a) * 1e3 > args.gap:
                    off = any(s0 < b and a < s1 for s0, s1 in throttled.get(cpu, ())) or any(a <= t <= b for t in lost) or (
                        lost and lost[0] == float("-inf"))
                    gaps.append(f"{(b - a) * 1e3:.2f} at {(a - stamp) * 1e3:+.2f}" + (" (sampler off)" if off else ""))
            what = ", ".join(f"{k} {n}" for k, n in counts.most_common())
            print(f"  CPU {cpu}: {what or 'no sample'}; gaps over {args.gap} ms: {', '.join(gaps) or 'none'}")
        if gui_frames:
            top = ", ".join(f"{f} {n}" for f, n in gui_frames.most_common(6))
            print(f"  GUI thread's samples: {sum(gui_frames.values())} ({gui_kernel} in the kernel); by first frame "
                  f"outside the kernel: {top}")


if __name__ == "__main__":
    main()
