"""Runs bench_plotkit and the numpy reference (levels_lut.py) and prints the ratios.

    /usr/bin/python3 bench/plotkit/compare.py --build build
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def main():
    args = cc.parse_args(cc.parser("bench_plotkit", __doc__), "bench_plotkit")
    cpp = cc.ms_by_name(cc.run_benchmarks(args.bench, env=cc.qt_env(), min_time=args.min_time))
    numpy_ms = cc.reference_ms(os.path.join(HERE, "levels_lut.py"))
    print(cc.ratio_head("1024 x 1024 frame, levels + lookup table"))
    for name in ("u8", "u16", "f32"):
        print(cc.ratio_row(name, cpp[f"BM_LevelsLut/{name}"], numpy_ms[name]))
    if "u8_table" in numpy_ms:
        print(cc.ratio_row("u8 (numpy: 256-entry table idiom)", cpp["BM_LevelsLut/u8"], numpy_ms["u8_table"]))
    for name, t in cpp.items():
        if not name.startswith("BM_LevelsLut"):
            print(f"{name:44s} {t:9.3f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
