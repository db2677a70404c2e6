"""Runs bench_plotkit and the numpy reference (levels_lut.py) and prints the ratios.

    /usr/bin/python3 bench/plotkit/compare.py --build build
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
    exe = os.path.join(args.build, "bin", "bench_plotkit")
    env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
    out = subprocess.run([exe, "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env)
    cpp = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        cpp[b["name"]] = b["real_time"] * unit
    ref = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "levels_lut.py")], check=True,
                         capture_output=True, text=True)
    numpy_ms = dict((k, float(v)) for k, v in (line.split() for line in ref.stdout.split("\n") if line.strip()))
    print(f"{'1024 x 1024 frame, levels + lookup table':44s} {'C++ ms':>9s} {'numpy ms':>9s} {'numpy/C++':>9s}")
    for name in ("u8", "u16", "f32"):
        c = cpp[f"BM_LevelsLut/{name}"]
        n = numpy_ms[name]
        print(f"{name:44s} {c:9.3f} {n:9.3f} {n / c:9.1f}")
    if "u8_table" in numpy_ms:
        c = cpp["BM_LevelsLut/u8"]
        print(f"{'u8 (numpy: 256-entry table idiom)':44s} {c:9.3f} {numpy_ms['u8_table']:9.3f} {numpy_ms['u8_table'] / c:9.1f}")
    for name, t in cpp.items():
        if not name.startswith("BM_LevelsLut"):
            print(f"{name:44s} {t:9.3f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
