"""Runs bench_fileio_json and the Python reference (json_ref.py) in one go and prints the times
of JSON texts read from files beside Python's json.loads of the same texts, and the time and
peak memory of a curve file of 5 million numbers and of curve files of unclosed lists (each
read in a process of its own, both languages, the median of three); then runs the
folder's other programs (bench_fileio, bench_fileio_mat, bench_fileio_kvd) as bench/run.sh runs a
folder without a driver, unless --json-only.

    /usr/bin/python3 bench/fileio/compare.py --build build [--json-only]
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


def peaks(bench, folder, names, runs=3):
    """{name: (C++ MiB, C++ s, Python MiB, Python s)}: medians of `runs` runs of each in a fresh
    process (bench --peak FILE, json_ref.py --peak FILE)."""
    out = {}
    for name in names:
        path = os.path.join(folder, name + ".json")
        got = []
        for cmd in ([bench, "--peak", path], [cc.PYTHON, os.path.join(HERE, "json_ref.py"), "--peak", path]):
            runs_out = [subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
                        for _ in range(runs)]
            got += [statistics.median(float(r[0]) for r in runs_out), statistics.median(float(r[1]) for r in runs_out)]
        out[name] = tuple(got)
    return out


def main():
    ap = cc.parser("bench_fileio_json", __doc__)
    ap.add_argument("--json-only", action="store_true", help="run only the JSON comparison")
    ap.add_argument("--repetitions", type=int, default=5,
                    help="runs of each C++ case; the median is shown (Python: the median of 7)")
    args = cc.parse_args(ap, "bench_fileio_json")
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
