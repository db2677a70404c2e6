"""Runs bench_fileio_json and the Python reference (json_ref.py) in one go and prints the times
of JSON texts read from files beside Python's json.loads of the same texts, and the time and
peak memory of a curve file of 5 million numbers and of curve files of unclosed lists (each
read in a process of its own, both languages, the median of three); then runs the
folder's other programs (bench_fileio, bench_fileio_mat, bench_fileio_kvd) as bench/run.sh runs a
folder without a driver, unless --json-only.

    /usr/bin/python3 bench/fileio/compare.py --build build [--json-only]
    /usr/bin/python3 bench/fileio/compare.py --build build --shapes-only [--cpu N]

--shapes-only reads curve files whose other member holds about 900,000 values of one shape (long
lists of numbers, short texts, small objects, nested lists, rows, a mix; json_ref.py SHAPES) in
both languages on one core, and prints time, peak memory and memory per value.
"""
import glob
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def peaks(bench, folder, names, runs=3, cpu=None):
    """{name: (C++ MiB, C++ s, Python MiB, Python s)}: medians of `runs` runs of each in a fresh
    process (bench --peak FILE, json_ref.py --peak FILE), pinned to core `cpu` when given, the
    two languages taking turns."""
    out = {}
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    for name in names:
        path = os.path.join(folder, name + ".json")
        cmds = ([bench, "--peak", path], [cc.PYTHON, os.path.join(HERE, "json_ref.py"), "--peak", path])
        runs_out = [[], []]
        for _ in range(runs):
            for k, cmd in enumerate(cmds):
                runs_out[k].append(subprocess.run(pin + cmd, check=True, capture_output=True, text=True).stdout.split())
        got = []
        for r in runs_out:
            got += [statistics.median(float(x[0]) for x in r), statistics.median(float(x[1]) for x in r)]
        out[name] = tuple(got)
    return out


def count_values(v):
    """Values of a JSON document as the C++ reader counts them: every number, text, list and
    object."""
    if isinstance(v, list):
        return 1 + sum(count_values(e) for e in v)
    if isinstance(v, dict):
        return 1 + sum(count_values(e) for e in v.values())
    return 1


def shapes(bench, cpu, runs):
    """The curve files whose other member holds one shape of JSON value, each read in a process
    of its own by both languages on core `cpu`."""
    sys.path.insert(0, HERE)
    import json
    import json_ref
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([cc.PYTHON, os.path.join(HERE, "json_ref.py"), "--write", folder], check=True)
        names = [f"shape-{s}" for s in json_ref.SHAPES]
        # The peaks first: a child process starts with the peak memory of this one (it is kept
        # through fork and exec), which must not hold the parsed files yet.
        mem = peaks(bench, folder, names, runs=runs, cpu=cpu)
        counts = {}
        for n in names:
            with open(os.path.join(folder, n + ".json")) as f:
                counts[n] = count_values(json.load(f)["other"])
    rows = [(n[len("shape-"):], f"{counts[n]:,}", f"{mem[n][1] * 1e3:.0f}", f"{mem[n][3] * 1e3:.0f}",
             f"{mem[n][1] / mem[n][3]:.2f}", f"{mem[n][0]:.1f}", f"{mem[n][2]:.1f}",
             f"{mem[n][0] * 1048576 / counts[n]:.0f}") for n in names]
    cc.print_table(f"Shapes of JSON values in a curve file's other member, on core {cpu} (medians of {runs} "
                   "runs, each in a fresh process, the two languages taking turns): time of one "
                   "read_curve_json_file and of Python's json.load (ms), their ratio, peak resident memory "
                   "growth (MiB, the file's bytes included) and the C++ growth per value (bytes)",
                   ("shape", "values", "C++ ms", "Python ms", "C++/Python", "C++ MiB", "Python MiB",
                    "C++ B/value"), rows)


def main():
    ap = cc.parser("bench_fileio_json", __doc__)
    ap.add_argument("--json-only", action="store_true", help="run only the JSON comparison")
    ap.add_argument("--repetitions", type=int, default=5,
                    help="runs of each C++ case; the median is shown (Python: the median of 7)")
    ap.add_argument("--shapes-only", action="store_true",
                    help="run only the shapes of JSON values (pinned to --cpu)")
    ap.add_argument("--cpu", type=int, default=0, help="the core the shapes are read on (taskset)")
    ap.add_argument("--shape-runs", type=int, default=5, help="runs of each shape in each language")
    args = cc.parse_args(ap, "bench_fileio_json")
    print("load average:", cc.load_line())
    if args.shapes_only:
        shapes(args.bench, args.cpu, args.shape_runs)
        return
    runs = cc.run_benchmarks(args.bench, env=cc.qt_env(), min_time=args.min_time,
                             extra=(f"--benchmark_repetitions={args.repetitions}",
                                    "--benchmark_report_aggregates_only=true"))
    cpp = {b["run_name"]: cc.ms(b) for b in runs if b.get("aggregate_name") == "median"}
    py = cc.reference_ms(os.path.join(HERE, "json_ref.py"))
    rows = []
    for n in (25000, 50000, 100000):
        rows.append((f"{n}", f"{cpp[f'BM_TiffDescription/{n}']:.1f}", f"{cpp[f'BM_ParseDescription/{n}']:.1f}",
                     f"{py[f'description-{n}']:.1f}", f"{cpp[f'BM_ParseDescription/{n}'] / py[f'description-{n}']:.2f}",
                     f"{cpp[f'BM_CurveJson/{n}']:.1f}", f"{py[f'curve-{n}']:.1f}",
                     f"{cpp[f'BM_CurveDicomComments/{n}']:.1f}"))
    cc.print_table("JSON texts in files (ms, medians): the TIFF description read whole and parsed alone, the "
                   "curve file, the curve DICOM's comments; Python's json.loads of the same texts",
                   ("keys", "TIFF read", "parse", "Python", "parse/Python", "curve file", "Python", "DICOM comments"),
                   rows)
    names = ("numbers-5000000", "unclosed-2000000", "unclosed-30000000")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([cc.PYTHON, os.path.join(HERE, "json_ref.py"), "--write", folder], check=True)
        mem = peaks(args.bench, folder, names)
    labels = {"numbers-5000000": "5,000,000 numbers (10 MB)", "unclosed-2000000": "2 MB of unclosed [",
              "unclosed-30000000": "30 MB of unclosed ["}
    bench_names = {"numbers-5000000": "BM_CurveNumbers/5000000", "unclosed-2000000": "BM_CurveUnclosed/2000000",
                   "unclosed-30000000": "BM_CurveUnclosed/30000000"}
    rows = [(labels[n], f"{cpp[bench_names[n]]:.1f}", f"{py[n]:.1f}", f"{mem[n][0]:.1f}", f"{mem[n][2]:.1f}",
             f"{mem[n][1] * 1e3:.0f}", f"{mem[n][3] * 1e3:.0f}") for n in names]
    cc.print_table("Curve files (the file read and parsed, or refused): C++ read_curve_json_file and Python's "
                   "json.loads of the same text (ms, medians); peak resident memory growth (MiB) and time (ms) "
                   "of one read in a fresh process, the file's bytes included (medians of three)",
                   ("curve file", "C++ ms", "Python ms", "C++ peak", "Python peak", "C++ alone", "Python alone"),
                   rows)
    if args.json_only:
        return
    failed = []
    bin_dir = os.path.dirname(args.bench)
    for exe in sorted(glob.glob(os.path.join(bin_dir, "bench_fileio*"))):
        if os.path.basename(exe) == "bench_fileio_json" or not os.access(exe, os.X_OK):
            continue
        print(f"\n== fileio: {os.path.basename(exe)}")
        sys.stdout.flush()
        extra = [f"--benchmark_min_time={args.min_time}"] if args.min_time else []
        if subprocess.run([exe] + extra).returncode != 0:
            failed.append(os.path.basename(exe))
    if failed:
        sys.exit("failed: " + ", ".join(failed))


if __name__ == "__main__":
    main()
