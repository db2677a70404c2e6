"""Runs bench_panels and the numpy reference (numpy_ref.py) and prints the ratios.

    /usr/bin/python3 bench/panels/compare.py --build build
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def main():
    args = cc.parse_args(cc.parser("bench_panels", __doc__), "bench_panels")
    cpp = cc.ms_by_name(cc.run_benchmarks(args.bench, env=cc.qt_env(), min_time=args.min_time))
    numpy_ms = cc.reference_ms(os.path.join(HERE, "numpy_ref.py"))
    print(cc.ratio_head("one render, 1024 x 512 frame"))
    for name, key in (("BM_RenderOct", "oct"), ("BM_RenderOctaOverlay", "octa")):
        print(cc.ratio_row(name, cpp[name], numpy_ms[key]))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
