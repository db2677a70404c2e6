"""Runs bench_view3d under Xvfb (Mesa's software OpenGL) and the numpy reference (pad_ref.py)
and prints the timings and the ratio for the border step.

    /usr/bin/python3 bench/view3d/compare.py --build build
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
    exe = os.path.join(args.build, "bin", "bench_view3d")
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", exe, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, env=env)
    ref = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "pad_ref.py")], check=True,
                         capture_output=True, text=True)
    numpy_ms = dict((k, float(v)) for k, v in (line.split() for line in ref.stdout.split("\n") if line.strip()))
    print("128 x 1024 x 512 label volume, 402 x 345 render area (its size in the default window), "
          "Mesa llvmpipe under Xvfb")
    for b in json.loads(out.stdout)["benchmarks"]:
        unit = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        ms = b["real_time"] * unit
        extra = ""
        if "fps" in b:
            extra = f"  {b['fps']:.2f} frames/s"
        if b["name"].startswith("BM_PadIntoVtkArray"):
            extra = f"  numpy np.pad {numpy_ms['pad']:.3f} ms, numpy/C++ {numpy_ms['pad'] / ms:.1f}"
        shown = f"{ms * 1000:10.3f} us" if ms < 0.1 else f"{ms:10.3f} ms"
        print(f"{b['name']:50s} {b.get('label', ''):40s} {shown}{extra}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
