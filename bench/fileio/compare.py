"""Runs bench_fileio_json and the Python reference (json_ref.py) in one go and prints the times
of JSON texts read from files beside Python's json.loads of the same texts; then runs the
folder's other programs (bench_fileio, bench_fileio_mat, bench_fileio_kvd) as bench/run.sh runs a
folder without a driver, unless --json-only.

    /usr/bin/python3 bench/fileio/compare.py --build build [--json-only]
"""
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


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
