"""Runs bench_canvas and the numpy reference (numpy_ref.py) and prints the times side by side.

    /usr/bin/python3 bench/canvas/compare.py --build build
"""
import argparse
import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bin", "bench_canvas")
    env = dict(os.environ, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
    out = subprocess.run([exe, "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env)
    cpp = {b["name"]: b for b in json.loads(out.stdout)["benchmarks"]}
    ref = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "numpy_ref.py")], check=True,
                         capture_output=True, text=True)
    numpy_ms = {k: float(v) for k, v in (line.split() for line in ref.stdout.splitlines() if line.strip())}

    def ms(b):
        return b["real_time"] * {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]

    print(f"{'1024 x 512 B-scan':48s} {'C++ ms':>9s} {'numpy ms':>9s} {'numpy/C++':>9s} {'goal ms':>8s}")
    dab = ms(cpp["BM_Dab/0"])
    print(f"{'one dab end to end (brush)':48s} {dab:9.3f} {'':9s} {'':9s} {'< 1':>8s}")
    eng = ms(cpp["BM_DabEngineOnly"])
    print(f"{'  the same, engine and overlay only':48s} {eng:9.3f} {numpy_ms['dab']:9.3f} {numpy_ms['dab'] / eng:9.1f}")
    print(f"{'one dab end to end (thresholdbetween)':48s} {ms(cpp['BM_Dab/1']):9.3f} {'':9s} {'':9s} {'< 1':>8s}")
    for arg, name in ((0, "brush"), (1, "thresholdbetween")):
        for size in (25, 200):
            per = ms(cpp[f"BM_Drag50/{arg}/{size}"]) / 50
            ref = numpy_ms["drag50"] / 50 if arg == 0 and size == 25 else None
            cols = f"{ref:9.3f} {ref / per:9.1f}" if ref else f"{'':9s} {'':9s}"
            label = f"50-dab drag, per dab ({name}, disk {size})"
            print(f"{label:48s} {per:9.3f} {cols} {'< 16':>8s}")
    print()
    print(f"{'undo memory (strokes on 128 frames)':48s} {'changed px':>11s} {'undo bytes':>11s} {'bytes/px':>9s} {'volume bytes':>13s}")
    for key, b in cpp.items():
        if key.startswith("BM_UndoMemory"):
            print(f"{key.split('/iterations')[0]:48s} {b['changed_px']:11.0f} {b['undo_bytes']:11.0f} "
                  f"{b['bytes_per_px']:9.2f} {b['volume_bytes']:13.0f}")


if __name__ == "__main__":
    main()
