#!/usr/bin/python3
"""Runs the core benchmark program and the numpy reference in one go and prints the ratios.

    /usr/bin/python3 bench/core/compare.py [--build build] [--threads 1,4]

The C++ program runs once per thread count (OMP_NUM_THREADS); numpy runs once, single-threaded
as it does. The plain
pass (every slab byte read once, as 64-bit words) is the memory-bandwidth limit of a
projection, measured in the same run with the same threads.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help="build folder whose bin/bench_core is run")
    ap.add_argument("--bench", default=None, help="path of bench_core (overrides --build)")
    ap.add_argument("--threads", default="1,4", help="comma-separated OpenMP thread counts")
    ap.add_argument("--min-time", default="0.5")
    args = ap.parse_args()
    if args.bench is None:
        args.bench = os.path.join(args.build, "bin", "bench_core")

    np_run = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "bench_numpy.py")],
                            check=True, capture_output=True, text=True)
    npy = json.loads(np_run.stdout)
    ok_all = True
    for threads in args.threads.split(","):
        ok_all &= report(args, threads.strip(), npy)
    return 0 if ok_all else 1


def run_cpp(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    cpp_run = subprocess.run([args.bench, "--benchmark_format=json",
                              f"--benchmark_min_time={args.min_time}"],
                             env=env, check=True, capture_output=True, text=True)
    cpp = {}
    for b in json.loads(cpp_run.stdout)["benchmarks"]:
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        cpp[b["name"].replace("/real_time", "")] = b["real_time"] * unit
    return cpp


def report(args, threads, npy):
    cpp = run_cpp(args, threads)

    ms = lambda s: f"{s * 1e3:9.3f}"
    rows = []
    ok_all = True

    def row(label, c, n=None, plain=None, target="", ok=None):
        nonlocal ok_all
        if ok is not None:
            ok_all &= ok
        rows.append((label, ms(c), ms(n) if n else "        -",
                     f"{n / c:7.1f}x" if n else "       -",
                     f"{c / plain:6.2f}" if plain else "     -", target,
                     "" if ok is None else ("PASS" if ok else "FAIL")))

    for vol, desc in [("8", "128x1024x512 u8"), ("16", "500x1024x500 u16")]:
        plain = cpp[f"BM_PlainPass/{vol}"]
        row(f"plain pass {desc}", plain)
        for kind in ["mean_masked", "max_masked", "mean_flat", "max_flat"]:
            c, n = cpp[f"BM_Projection/{kind}/{vol}"], npy[f"{kind}/{vol}"]
            target = kind.endswith("masked")
            ok = (n / c >= 10 and c / plain <= 1.5) if target else None
            row(f"{kind} {desc}", c, n, plain, ">=10x, <=1.5 plain" if target else "", ok)
    c = cpp["BM_LabelEnfaceFrameUpdate"]
    row("label en-face, one frame", c, npy["label_frame_update"], None, "< 0.2 ms", c < 0.2e-3)
    c = cpp["BM_Measurements"]
    row("measurements 500x1024x500", c, npy["measurements_bincount"], None, ">=10x",
        npy["measurements_bincount"] / c >= 10)
    for key, label in [("scattered:0/counts:1", "write-back 1% stroke +counts"),
                       ("scattered:0/counts:0", "write-back 1% stroke"),
                       ("scattered:1/counts:1", "write-back 1% scattered +counts"),
                       ("scattered:1/counts:0", "write-back 1% scattered")]:
        c = cpp[f"BM_WriteBack1pct/{key}"]
        n = npy["writeback_1pct_stroke"] if key.startswith("scattered:0") else None
        target = key == "scattered:0/counts:1"
        row(label, c, n, None, "< 5 ms" if target else "", (c < 5e-3) if target else None)
    row("write-back 1% with map copy", cpp["BM_WriteBackWithMapCopy"])
    row("boundary surface 500x500", cpp["BM_BoundarySurface"], npy["boundary_surface"])

    head = ("case", "C++ ms", "numpy ms", "speedup", "/plain", "target", "")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    fmt = " | ".join("{:<%d}" % w for w in widths)
    print(f"\nC++ with {threads} OpenMP thread(s); numpy single-threaded")
    print(fmt.format(*head))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(fmt.format(*r))
    return ok_all


if __name__ == "__main__":
    sys.exit(main())
