"""Runs bench_view3d under Xvfb (Mesa's software OpenGL) and the numpy reference (pad_ref.py)
and prints the timings and the ratio for the border step.

    /usr/bin/python3 bench/view3d/compare.py --build build
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def main():
    args = cc.parse_args(cc.parser("bench_view3d", __doc__), "bench_view3d")
    benchmarks = cc.run_benchmarks(args.bench, env=cc.qt_env("xcb", force=True), min_time=args.min_time,
                                   wrapper=("xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"))
    numpy_ms = cc.reference_ms(os.path.join(HERE, "pad_ref.py"))
    print("128 x 1024 x 512 label volume, 402 x 345 render area (its size in the default window), "
          "Mesa llvmpipe under Xvfb")
    for b in benchmarks:
        ms = cc.ms(b)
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
