"""Runs bench_canvas and the numpy reference (numpy_ref.py) and prints the times side by side,
then a dab on a label map shared by two canvases against today's copies and echo.

    /usr/bin/python3 bench/canvas/compare.py --build build
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import compare_common as cc  # noqa: E402


def main():
    args = cc.parse_args(cc.parser("bench_canvas", __doc__), "bench_canvas")
    cpp = {b["name"]: b for b in cc.run_benchmarks(args.bench, env=cc.qt_env(), min_time=args.min_time)}
    numpy_ms = cc.reference_ms(os.path.join(HERE, "numpy_ref.py"))
    ms = cc.ms

    W = 48
    print(f"{cc.ratio_head('1024 x 512 B-scan', W)} {'goal ms':>8s}")
    print(f"{cc.ratio_row('one dab end to end (brush)', ms(cpp['BM_Dab/0']), None, W)} {'< 1':>8s}")
    eng = ms(cpp["BM_DabEngineOnly"])
    print(cc.ratio_row("  the same, engine and overlay only", eng, numpy_ms["dab"], W))
    print(f"{cc.ratio_row('one dab end to end (thresholdbetween)', ms(cpp['BM_Dab/1']), None, W)} {'< 1':>8s}")
    for arg, name in ((0, "brush"), (1, "thresholdbetween")):
        for size in (25, 200):
            per = ms(cpp[f"BM_Drag50/{arg}/{size}"]) / 50
            ref = numpy_ms["drag50"] / 50 if arg == 0 and size == 25 else None
            label = f"50-dab drag, per dab ({name}, disk {size})"
            print(f"{cc.ratio_row(label, per, ref, W)} {'< 16':>8s}")
    print()
    print(f"{'undo memory (strokes on 128 frames)':48s} {'changed px':>11s} {'undo bytes':>11s} {'bytes/px':>9s} {'volume bytes':>13s}")
    for key, b in cpp.items():
        if key.startswith("BM_UndoMemory"):
            print(f"{key.split('/iterations')[0]:48s} {b['changed_px']:11.0f} {b['undo_bytes']:11.0f} "
                  f"{b['bytes_per_px']:9.2f} {b['volume_bytes']:13.0f}")
    print()
    print(f"{'dab, 500x1024x500 map in two canvases':48s} {'today ms':>9s} {'shared ms':>9s} "
          f"{'shared/today':>12s} {'label MiB today':>15s} {'shared':>7s}")
    for prop, name in ((0, "plain dab"), (4, "Shift dab, 4 more frames")):
        old, new = cpp[f"BM_SharedBufferDab/0/{prop}"], cpp[f"BM_SharedBufferDab/1/{prop}"]
        print(f"{name:48s} {ms(old):9.3f} {ms(new):9.3f} {ms(new) / ms(old):12.2f} "
              f"{old['label_bytes'] / 2**20:15.0f} {new['label_bytes'] / 2**20:7.0f}")
    print(f"(load average {cc.load_line()})")


if __name__ == "__main__":
    main()
