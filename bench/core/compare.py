#!/usr/bin/python3
"""Runs the core benchmark program and the numpy reference in one go and prints the ratios.

    /usr/bin/python3 bench/core/compare.py [--build build] [--threads 1,4] [--load]

The C++ program runs once per thread count (OMP_NUM_THREADS), and once more for the
projections (below); numpy runs once, single-threaded
as it does. The plain
pass (every slab byte read once, as 64-bit words) is the memory-bandwidth limit of a
projection, measured in the same run with the same threads.

Every case held to a target, and every plain pass one is measured against, runs again in three
rounds, each a run of the program per thread count (the thread counts in turn) that times each
of those cases five times in random order (Google Benchmark's interleaving); the table shows the
median of each case's fifteen times. On a shared machine the load changes between one benchmark
and the next, and a plain pass timed in a quiet moment against a projection timed in a busy one
(or the other way round) moved the ratio by more than half a plain pass from run to run; the
load also changes from one minute to the next, which the rounds spread over the whole compare.

A second table per thread count compares the write-back of an en-face region made on a copy of
the map (as today) with the column plan applied in place.

With --load the projections, the counts, the colour mapping and the 8-bit conversions also run while one busy thread per core keeps the
processor occupied (bench_core --load): once with one thread and once with the default thread
count (OMP_NUM_THREADS unset), and the ratio of the two is printed.
"""
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def main():
    ap = cc.parser("bench_core", __doc__, min_time="0.5")
    ap.add_argument("--threads", default="1,4", help="comma-separated OpenMP thread counts")
    ap.add_argument("--load", action="store_true",
                    help="also compare one thread with the default thread count on a busy processor")
    args = cc.parse_args(ap, "bench_core")

    ok_all = True
    threads_list = [t.strip() for t in args.threads.split(",") if t.strip()]
    if threads_list:
        npy = cc.reference_json(os.path.join(HERE, "bench_numpy.py"))
        targeted = targeted_medians(args, threads_list)
        for threads in threads_list:
            ok_all &= report(args, threads, npy, targeted[threads])
    if args.load:
        ok_all &= report_load(args)
    return 0 if ok_all else 1


def run_cpp(args, threads, load=False, only=None, runs=None, interleave=False):
    """threads None: the default thread count (OMP_NUM_THREADS unset). With runs, every case
    is repeated that many times and the list of its times is returned; with interleave the
    repetitions of all cases run in random order."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    extra = []
    if load:
        extra.append("--load")
    if only:
        extra.append(f"--benchmark_filter={only}")
    if runs:
        extra.append(f"--benchmark_repetitions={runs}")
    if interleave:
        extra.append("--benchmark_enable_random_interleaving=true")
    cpp = {}
    for b in cc.run_benchmarks(args.bench, extra, env=env, min_time=args.min_time):
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        if runs:
            cpp.setdefault(name, []).append(cc.seconds(b))
        else:
            cpp[name] = cc.seconds(b)
    return cpp


# The cases held to a target and the plain passes they are measured against: their figures are
# medians of interleaved repetitions, in rounds.
TARGETED = ("BM_PlainPass|BM_Projection|BM_LabelEnfaceFrameUpdate|BM_PlainReadLabels|BM_Measurements|"
            "BM_WriteBack1pct/scattered:0/counts:1|BM_PlainWriteSurface|BM_BoundarySurface")
TARGETED_RUNS = 5
TARGETED_ROUNDS = 3


def targeted_medians(args, threads_list):
    """Thread count -> case -> the median of the case's TARGETED_ROUNDS x TARGETED_RUNS times:
    each round runs the program once per thread count, in turn, with the repetitions of every
    case in random order."""
    times = {threads: {} for threads in threads_list}
    for _ in range(TARGETED_ROUNDS):
        for threads in threads_list:
            for name, runs in run_cpp(args, threads, only=TARGETED, runs=TARGETED_RUNS,
                                      interleave=True).items():
                times[threads].setdefault(name, []).extend(runs)
    return {threads: {name: statistics.median(runs) for name, runs in cases.items()}
            for threads, cases in times.items()}


def report(args, threads, npy, targeted):
    cpp = run_cpp(args, threads, only="-" + TARGETED)  # the other cases, once
    cpp.update(targeted)

    ms = lambda s: f"{s * 1e3:9.3f}"
    rows = []
    ok_all = True

    missed = []

    def row(label, c, n=None, plain=None, target="", ok=None):
        nonlocal ok_all
        if ok is not None:
            ok_all &= ok
        if ok is False:
            figure = f"{c / plain:.2f}x the plain pass" if plain else f"{c * 1e3:.3f} ms"
            if n:
                figure += f", {n / c:.1f}x numpy"
            missed.append(f"{label}: {figure} (target {target})")
        rows.append((label, ms(c), ms(n) if n else "        -",
                     f"{n / c:7.1f}x" if n else "       -",
                     f"{c / plain:6.2f}" if plain else "     -", target,
                     "" if ok is None else ("PASS" if ok else "FAIL")))

    for vol, desc in [("8", "128x1024x512 u8"), ("16", "500x1024x500 u16")]:
        plain = cpp[f"BM_PlainPass/{vol}"]
        row(f"plain pass {desc}", plain)
        for kind in ["mean_masked", "max_masked", "min_masked", "mean_flat", "max_flat", "min_flat"]:
            c, n = cpp[f"BM_Projection/{kind}/{vol}"], npy[f"{kind}/{vol}"]
            if not kind.endswith("masked"):
                row(f"{kind} {desc}", c, n, plain)
            else:
                # Held to the plain pass: 1.3x at one thread, 1.5x at two or more. On shared
                # cores the threads' share of them moves between the plain pass and the
                # projection, which can push a median past these with the same code
                # (RESULTS.md, last section): a miss is then reported with its figure and the
                # machine's load (missed_targets) for the reader to judge.
                limit = 1.3 if threads == "1" else 1.5
                if vol == "8":
                    row(f"{kind} {desc}", c, n, plain, f">=10x, <={limit} plain",
                        n / c >= 10 and c / plain <= limit)
                else:
                    # 16-bit: numpy's masked projections take only 9.6-16x the plain pass (the
                    # memory floor), so ">= 10x numpy" cannot hold in numpy's fast runs: the
                    # target is the floor alone.
                    row(f"{kind} {desc}", c, n, plain, f"<={limit} plain", c / plain <= limit)
    c = cpp["BM_LabelEnfaceFrameUpdate"]
    row("label en-face, one frame", c, npy["label_frame_update"], None, "< 0.2 ms", c < 0.2e-3)
    plain_read = cpp["BM_PlainReadLabels"]
    row("plain read 500x1024x500 u8", plain_read)
    c = cpp["BM_Measurements/layered"]
    row("measurements, layered (20%)", c, npy["measurements_bincount"], plain_read, ">=10x",
        npy["measurements_bincount"] / c >= 10)
    c = cpp["BM_Measurements/sparse"]
    row("measurements, sparse (4%)", c, npy["measurements_sparse"], plain_read, "<=2 plain",
        c / plain_read <= 2)
    c = cpp["BM_Measurements/dense"]
    row("measurements, dense random", c, npy["measurements_dense"], plain_read, ">=10x",
        npy["measurements_dense"] / c >= 10)
    for key, label in [("scattered:0/counts:1", "write-back 1% stroke +counts"),
                       ("scattered:0/counts:0", "write-back 1% stroke"),
                       ("scattered:1/counts:1", "write-back 1% scattered +counts"),
                       ("scattered:1/counts:0", "write-back 1% scattered")]:
        c = cpp[f"BM_WriteBack1pct/{key}"]
        n = npy["writeback_1pct_stroke"] if key.startswith("scattered:0") else None
        target = key == "scattered:0/counts:1"
        row(label, c, n, None, "< 5 ms" if target else "", (c < 5e-3) if target else None)
    row("write-back 1% with map copy", cpp["BM_WriteBackWithMapCopy"])
    for key, label in [("BM_ColourMapping/8", "colour mapping 1024x512 u8"),
                       ("BM_ColourMapping/32", "colour mapping 1024x512 f32"),
                       ("BM_ToU8/rounded:0", "astype u8, 64x496x512 f32"),
                       ("BM_ToU8/rounded:1", "to_u8_rounded, 64x496x512 f32")]:
        row(label, cpp[key])
    plain_write = cpp["BM_PlainWriteSurface"]
    row("plain write 500x500 surface", plain_write)
    c = cpp["BM_BoundarySurface"]
    row("boundary surface 500x500", c, npy["boundary_surface"], plain_write, "<=2 plain",
        c / plain_write <= 2)

    cc.print_table(f"C++ with {threads} OpenMP thread(s); numpy single-threaded; cases with a target or "
                   f"a ratio: medians of {TARGETED_ROUNDS} rounds of {TARGETED_RUNS} interleaved runs",
                   ("case", "C++ ms", "numpy ms", "speedup", "/plain", "target", ""), rows)
    missed_targets(threads, missed)
    report_region(cpp, threads)
    return ok_all


def missed_targets(threads, missed):
    """Names each target the run missed with its figure and the machine's load (`uptime`) at
    the time: on busy shared cores a miss may be the machine's rather than the code's, and the
    reader needs the load to tell them apart."""
    if not missed:
        return
    try:
        uptime = subprocess.run(["uptime"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        uptime = f"load average {cc.load_line()}"
    print(f"\nMissed with {threads} thread(s), uptime: {uptime} ({os.cpu_count()} cores)")
    for m in missed:
        print(f"  MISSED {m}")
    print("  On a machine this busy a miss may be the load's: rerun on quiet cores before blaming the code.")
    sys.stdout.flush()


def report_region(cpp, threads):
    """The write-back of a 100 x 200 en-face region over a 60-row slab of the 500 x 1024 x 500
    label map: today's copy of the map with the columns written into it against the plan made
    from the en-faces (the worker's share) and the plan applied in place with its undo recorded
    and the counts updated; the plain pass reads the slab rows of the region's frames once."""
    plain = cpp["BM_RegionPlainPass"]
    copy = cpp["BM_RegionWriteBackCopy"]
    rows = []
    for key, label in [("BM_RegionPlainPass", "plain pass, region frames"),
                       ("BM_RegionWriteBackCopy", "map copy + write (today)"),
                       ("BM_RegionWriteBackPlan", "plan only (worker)"),
                       ("BM_RegionWriteBackInPlace", "plan + in-place apply, counts"),
                       ("BM_RegionWriteBackUndo", "undo of the in-place apply"),
                       ("BM_RegionWriteBackDiffInPlace", "in place, nothing recorded")]:
        c = cpp[key]
        rows.append((label, f"{c * 1e3:9.3f}", f"{c / plain:7.2f}", f"{c / copy:7.3f}"))
    cc.print_table(f"Write-back of a 100x200 en-face region, 60-row slab, 500x1024x500 u8 map; "
                   f"C++ with {threads} thread(s)",
                   ("case", "ms", "/plain", "/copy"), rows)


def report_load(args):
    """Times on a busy processor vary from run to run by several times: both configurations
    run in turn, three rounds of three repetitions, and the medians are compared."""
    only = "BM_Projection|BM_Measurements|BM_LabelEnfaceFrameUpdate|BM_ColourMapping|BM_ToU8"
    one, dflt = {}, {}
    for _ in range(3):
        for store, threads in ((one, "1"), (dflt, None)):
            for name, times in run_cpp(args, threads, load=True, only=only, runs=3).items():
                store.setdefault(name, []).extend(times)
    one = {k: statistics.median(v) for k, v in one.items()}
    dflt = {k: statistics.median(v) for k, v in dflt.items()}
    rows = []
    ok_all = True
    for name in sorted(one):
        ratio = dflt[name] / one[name]
        ok = ratio <= 2
        ok_all &= ok
        rows.append((name, f"{one[name] * 1e3:9.3f}", f"{dflt[name] * 1e3:9.3f}", f"{ratio:6.2f}",
                     "<=2", "PASS" if ok else "FAIL"))
    cc.print_table(f"Every core busy (bench_core --load): one thread against the default "
                   f"({os.cpu_count()} cores), medians of 9 runs each",
                   ("case", "1 thread ms", "default ms", "ratio", "target", ""), rows)
    return ok_all


if __name__ == "__main__":
    sys.exit(main())
