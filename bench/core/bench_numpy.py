"""numpy timings of the same algorithms as bench_core, on volumes of the same shapes.

Prints one JSON object: case name -> seconds (best of the runs). Used by compare.py.
Run with /usr/bin/python3.
"""
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_ref as ref  # noqa: E402


def best(fn, runs):
    t = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def curved(F, W):
    a = 2 * np.pi * np.arange(W)[None, :] / W
    f = np.arange(F)[:, None]
    up = np.round(300 + 40 * np.sin(a + f / 17.0)).astype(np.int16)
    lo = np.round(650 + 40 * np.cos(1.5 * a + f / 23.0)).astype(np.int16)
    return up, lo


def main():
    runs = int(os.environ.get("VOXMARK_NUMPY_RUNS", "2"))
    rng = np.random.default_rng(1)
    out = {}
    for name, shape, dtype in [("8", (128, 1024, 512), np.uint8), ("16", (500, 1024, 500), np.uint16)]:
        vol = rng.integers(0, np.iinfo(dtype).max, shape, dtype=dtype, endpoint=True)
        up, lo = curved(shape[0], shape[2])
        mask, um, lm, _, _, use = ref.boundary_surface(up, lo, shape[1])
        out[f"mean_masked/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Mean", True, use), runs)
        out[f"max_masked/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Maximum", True, use), runs)
        out[f"mean_flat/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Mean", True, False), runs)
        out[f"max_flat/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Maximum", True, False), runs)
        out[f"min_masked/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Minimum", True, use), runs)
        out[f"min_flat/{name}"] = best(lambda: ref.enface_image(vol, um, lm, mask, "Minimum", True, False), runs)
        if name == "16":
            out["boundary_surface"] = best(lambda: ref.boundary_surface(up, lo, shape[1]), runs)
            del vol
            # label map: three layers along the upper boundary and 1% scattered labels 4..7
            F, D, W = shape
            z = np.arange(D, dtype=np.float32)[None, :, None]
            a = 2 * np.pi * np.arange(W)[None, None, :] / W
            top = (300 + 40 * np.sin(a + np.arange(F)[:, None, None] / 17.0)).astype(np.float32)
            lab = np.zeros(shape, np.uint8)
            for f in range(F):
                r = z[0] - top[f]
                layer = np.where(r < 0, 0, np.where(r < 60, 1, np.where(r < 120, 2, np.where(r < 200, 3, 0))))
                sp = rng.integers(0, 400, (D, W))
                lab[f] = np.where(sp < 4, 4 + sp, layer).astype(np.uint8)
            en = ref.max_projection(lab, um, lm, mask, use)
            fr = 250
            out["label_frame_update"] = best(
                lambda: np.max(lab[fr, um:lm, :] * mask[fr], axis=0, initial=0).astype(np.uint8), 20)
            out["measurements_bincount"] = best(lambda: ref.measurements_bincount(lab, en), runs)
            edit = en.copy()
            sub = edit[200:250, 120:170]
            sub[...] = np.where(sub == 9, 10, 9)
            out["writeback_1pct_stroke"] = best(lambda: ref.sync_enface_diff(lab, edit, en, um, lm, mask), 1)
            # sparse map: one layer of 30 rows and 1% scattered labels 4..7 (about 4% labelled)
            for f in range(F):
                r = z[0] - top[f]
                sp = rng.integers(0, 400, (D, W))
                lab[f] = np.where(sp < 4, 4 + sp, np.where((r >= 0) & (r < 30), 1, 0)).astype(np.uint8)
            en = ref.max_projection(lab, um, lm, mask, use)
            out["measurements_sparse"] = best(lambda: ref.measurements_bincount(lab, en), runs)
            # dense map: every voxel a random label 0..8
            for f in range(F):
                lab[f] = rng.integers(0, 9, (D, W), dtype=np.uint8)
            en = ref.max_projection(lab, um, lm, mask, use)
            out["measurements_dense"] = best(lambda: ref.measurements_bincount(lab, en), runs)
        del mask
    print(json.dumps(out))


if __name__ == "__main__":
    main()
