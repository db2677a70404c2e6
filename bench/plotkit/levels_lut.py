"""numpy reference of the image item's display mapping, timed on the same 1024 x 1024 frames.

A value v becomes table index floor((v - lo) * n / (hi - lo)) clipped to [0, n - 1]; the
colour is the table row. Written as a numpy program does it (whole-array operations).
Prints one line per case: "<name> <milliseconds per frame>". Run with /usr/bin/python3.
"""
import sys
import timeit

import numpy as np

SIDE = 1024


def levels_lut(img, lo, hi, lut):
    n = lut.shape[0]
    scale = n / (hi - lo)
    idx = np.clip(np.floor((img.astype(np.float64) - lo) * scale), 0, n - 1).astype(np.intp)
    return lut[idx]


def frame(dtype):
    rng = np.random.default_rng(7)
    top = 65535.0 if dtype == np.uint16 else 255.0
    return np.floor(rng.uniform(0.0, top, (SIDE, SIDE))).astype(dtype)


def main():
    lut = np.zeros((256, 4), np.uint8)
    lut[:, 0] = np.arange(256)
    lut[:, 3] = 255
    cases = [("u8", np.uint8, (10.0, 240.0)), ("u16", np.uint16, (2000.0, 60000.0)),
             ("f32", np.float32, (10.0, 240.0))]
    for name, dtype, (lo, hi) in cases:
        img = frame(dtype)
        reps = 10
        t = min(timeit.repeat(lambda: levels_lut(img, lo, hi, lut), number=reps, repeat=3)) / reps
        print(f"{name} {t * 1e3:.3f}")
        if dtype == np.uint8:
            # The quicker numpy idiom for 8-bit input: map the 256 possible values once.
            pal = levels_lut(np.arange(256, dtype=np.uint8), lo, hi, lut)
            t = min(timeit.repeat(lambda: pal[img], number=reps, repeat=3)) / reps
            print(f"u8_table {t * 1e3:.3f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
