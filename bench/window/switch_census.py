#!/usr/bin/env python3
"""Which switches on the window's CPUs are followed by a long gap in the timer samples.

Reads the same record as sample_waits.py (a 2000/s `cpu-clock` sampler with call stacks and
the scheduler's switches on the window's CPUs; see there) over its whole length:

    taskset -c 5 python3 bench/window/switch_census.py run.data [--gap 5]

A sample whose stack shows the end of a task switch (`finish_task_switch` in its first three
frames) was taken as the task it names was switched in: the timer came due while the switch had
interrupts off, so such a sample picks a switch in proportion to how long it kept interrupts
off. For each sample it takes the time to the next sample on that CPU. It prints how many of the
window's switch-ins (of the threads of a process named zolvix), of the display server's
switch-ins and of the window's other samples were followed by a gap over --gap ms; the window's
switch-ins again by the task the CPU switched from (the scheduler's last switch on that CPU
before the sample: another of the window's threads, the idle task, or another process); and
for every gap over --gap ms, the last recorded switch on its CPU before it began (from which
kind of task to which: the window, the display server Xvfb, idle, other), beside how common that
kind of switch is among all recorded switches, which no sampling selects; and how many of the
window's samples were in the page-fault path, and in the unmap and madvise paths, within the
20 ms before each switch-in, for those followed by a gap and for the others. Gaps in the
sampler's throttled spans are counted too (sample_waits.py marks them).
"""
import argparse
import bisect
import collections
import re
import subprocess
import tempfile

from sched_waits import PERF_HEADER as HEADER

SWITCH = re.compile(r"prev_comm=(.*?) prev_pid=(-?\d+) .*==> next_comm=(.*?) next_pid=(-?\d+)")
FAULT = ("exc_page_fault",)
UNMAP = ("zap_pte_range", "unmap_page_range", "do_vmi_munmap", "__vm_munmap", "tlb_finish_mmu", "zap_page_range",
         "madvise")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("data")
    ap.add_argument("--gap", type=float, default=5.0)
    args = ap.parse_args()
    # perf's warnings (one per event kind the trace field does not apply to) go to a file.
    errors = tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen(["perf", "script", "-i", args.data, "-F", "comm,pid,tid,cpu,time,event,ip,sym,trace"],
                            stdout=subprocess.PIPE, stderr=errors, text=True)
    process_of = {}  # thread -> process, from the records' headers
    records = []  # samples: ["s", t, cpu, pid, tid, comm, frames]; switches: ["w", t, cpu, prev tid]
    current = None
    for line in proc.stdout:
        if line and not line[0].isspace():
            if current:
                records.append(current)
            current = None
            m = HEADER.match(line)
            if not m:
                continue
            pid, tid = int(m.group(2)), int(m.group(3))
            if pid > 0 and tid > 0:
                process_of[tid] = pid
            event = m.group(6)
            if event.startswith("cpu-clock"):
                current = ["s", float(m.group(5)), int(m.group(4)), pid, tid, m.group(1), []]
            elif event == "sched:sched_switch":
                s = SWITCH.search(m.group(7))
                if s:
                    records.append(["w", float(m.group(5)), int(m.group(4)), int(s.group(2)), int(s.group(4)),
                                    s.group(1), s.group(3)])
            continue
        if current is not None and line.strip():
            current[6].append(line.strip().split(None, 1)[-1])
    if current:
        records.append(current)
    if proc.wait() != 0:
        errors.seek(0)
        raise SystemExit(f"perf script failed on {args.data}: {errors.read().strip()[-500:]}")

    window = {r[3] for r in records if r[0] == "s" and r[5] == "zolvix" and r[3] == r[4]}
    in_path = {"page faults": [], "unmap and madvise": []}
    for r in records:
        if r[0] == "s" and r[3] in window:
            stack = " ".join(r[6])
            if any(k in stack for k in FAULT):
                in_path["page faults"].append(r[1])
            if any(k in stack for k in UNMAP):
                in_path["unmap and madvise"].append(r[1])
    for v in in_path.values():
        v.sort()
    window_samples = sum(1 for r in records if r[0] == "s" and r[3] in window)

    def task_kind(tid, comm):
        if tid == 0:
            return "idle"
        if process_of.get(tid) in window:
            return "window"
        return "display server" if comm == "Xvfb" else "other"

    # Every recorded switch, and for each gap the last switch on its CPU before the gap began.
    switches_by_kind = collections.Counter()
    gaps_after = collections.Counter()
    gap_count = 0
    by_from = collections.defaultdict(lambda: [0, 0])
    by_sample = collections.defaultdict(lambda: [0, 0])
    before = {True: collections.defaultdict(list), False: collections.defaultdict(list)}
    per_cpu = collections.defaultdict(list)
    for r in records:
        per_cpu[r[2]].append(r)
    for seq in per_cpu.values():
        seq.sort(key=lambda r: r[1])
        last_switch, samples = None, []
        for r in seq:
            if r[0] == "w":
                last_switch = r
                switches_by_kind[(task_kind(r[3], r[5]), task_kind(r[4], r[6]))] += 1
            else:
                samples.append((r, last_switch))
        for (a, switch), (b, _) in zip(samples, samples[1:]):
            if (b[1] - a[1]) * 1e3 > args.gap and switch is not None:
                gap_count += 1
                gaps_after[(task_kind(switch[3], switch[5]), task_kind(switch[4], switch[6]))] += 1
        for (a, switch), (b, _) in zip(samples, samples[1:]):
            switched_in = any("finish_task_switch" in f for f in a[6][:3])
            gap = (b[1] - a[1]) * 1e3 > args.gap
            kind = ("a window thread's switch-in" if a[3] in window and switched_in else
                    "the display server's switch-in" if a[5] == "Xvfb" and switched_in else
                    "another sample of a window thread" if a[3] in window else None)
            if kind:
                by_sample[kind][0] += 1
                by_sample[kind][1] += gap
            if a[3] not in window or switch is None or not switched_in:
                continue
            prev = switch[3]
            kind = ("the idle task" if prev == 0 else
                    "another of the window's threads" if process_of.get(prev) in window else "another process")
            by_from[kind][0] += 1
            by_from[kind][1] += gap
            for name, times in in_path.items():
                before[gap][name].append(bisect.bisect_right(times, a[1]) - bisect.bisect_left(times, a[1] - 0.02))

    for kind, (n, g) in sorted(by_sample.items()):
        print(f"{kind}: {n}; followed by a gap over {args.gap} ms: {g} ({g / max(1, n):.2%})")
    for kind, (n, g) in sorted(by_from.items()):
        print(f"window switch-ins from {kind}: {n}; followed by a gap over {args.gap} ms: {g} ({g / max(1, n):.2%})")
    total = sum(switches_by_kind.values())
    print(f"gaps over {args.gap} ms: {gap_count}; by the last switch on their CPU before them (share of the gaps, "
          f"share of all {total} recorded switches):")
    for (a, b), n in gaps_after.most_common():
        print(f"  {a} -> {b}: {n} ({n / max(1, gap_count):.1%}, {switches_by_kind[(a, b)] / max(1, total):.1%})")
    for name, times in in_path.items():
        print(f"the window's samples in {name}: {len(times)} of {window_samples}")
        for gap in (True, False):
            counts = before[gap][name]
            if counts:
                share = sum(1 for c in counts if c) / len(counts)
                print(f"  switch-ins {'followed' if gap else 'not followed'} by a gap: {len(counts)}; "
                      f"with one of those samples in the 20 ms before: {share:.1%}")


if __name__ == "__main__":
    main()
