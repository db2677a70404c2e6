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
    print(cc.ratio_head("a frame's tool intensities, 1024 x 500 frame"))
    for bits, key in ((16, "indices_u16"), (8, "indices_u8")):
        for name in ("BM_DisplayIndicesEach", "BM_DisplayIndices"):
            full = f"{name}/bits:{bits}/rows:1024/cols:500"
            print(cc.ratio_row(f"{name} u{bits}", cpp[full], numpy_ms[key]))
    print(f"{'uint16 frame':24s} {'each ms':>9s} {'table ms':>9s} {'always ms':>9s} {'each/always':>11s}")
    for rows, cols in ((1024, 500), (256, 512), (256, 256), (128, 256), (64, 64)):
        each = cpp[f"BM_DisplayIndicesEach/bits:16/rows:{rows}/cols:{cols}"]
        table = cpp[f"BM_DisplayIndices/bits:16/rows:{rows}/cols:{cols}"]
        always = cpp[f"BM_DisplayIndicesTableAlways/bits:16/rows:{rows}/cols:{cols}"]
        print(f"{f'{rows} x {cols}':24s} {each:9.3f} {table:9.3f} {always:9.3f} {each / always:11.2f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
