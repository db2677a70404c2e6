"""Runs bench_panels and the numpy reference (numpy_ref.py) and prints the ratios.

    /usr/bin/python3 bench/panels/compare.py --build build
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bin", "bench_panels")
    env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
    out = subprocess.run([exe, "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env)
    cpp = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        cpp[b["name"]] = b["real_time"] * unit
    ref = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "numpy_ref.py")], check=True,
                         capture_output=True, text=True)
    numpy_ms = dict((k, float(v)) for k, v in (line.split() for line in ref.stdout.split("\n") if line.strip()))
    print(f"{'one render, 1024 x 512 frame':44s} {'C++ ms':>9s} {'numpy ms':>9s} {'numpy/C++':>9s}")
    for name, key in (("BM_RenderOct", "oct"), ("BM_RenderOctaOverlay", "octa")):
        c, n = cpp[name], numpy_ms[key]
        print(f"{name:44s} {c:9.3f} {n:9.3f} {n / c:9.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
