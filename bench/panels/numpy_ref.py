"""numpy reference of one volume-panel render on the standard volume (128 x 1024 x 512):
"oct": frame -> (v - lo) / (hi - lo) clipped to [0, 1], times 255;
"octa": the same for the OCT underlay, plus the OCTA frame scaled the same way, its truncated
value indexing a 256-row colour table, with the scaled value appended as the alpha channel.
"indices_u16", "indices_u8": a 1024 x 500 frame's display indices through a window, the same
arithmetic as StackCanvas::displayIndices on whole arrays (uint16 noise over the 16-bit range,
window [300.5, 40000.25]; uint8 noise, window [25.5, 255]).
Prints "<name> <milliseconds per render>". Run with /usr/bin/python3."""
import timeit

import numpy as np

F, H, W = 128, 1024, 512


def mat2gray(img, lo, hi):
    out = (img.astype(np.float64) - lo) / (hi - lo)
    return np.clip(out, 0.0, 1.0)


def render_oct(vol, idx, lo, hi):
    return mat2gray(vol[idx], lo, hi) * 255.0


def render_octa(vol, octa, idx, lut):
    under = mat2gray(vol[idx], 0.0, 255.0) * 255.0
    inten = mat2gray(octa[idx], 0.0, 4000.0) * 255.0
    colours = lut[inten.astype(np.uint8)]
    rgba = np.concatenate([colours.astype(np.float64), inten[..., None]], axis=-1)
    return under, rgba


def display_indices(frame, lo, hi):
    r = np.clip((frame.astype(np.float64) - lo) / (hi - lo), 0.0, 1.0)
    t = (r * 255.0) * 256.0 / 255.0
    return np.clip(t, 0.0, 255.0).astype(np.uint8)


def main():
    rng = np.random.default_rng(99)
    vol = rng.integers(0, 256, (F, H, W), dtype=np.uint8)
    octa = rng.integers(0, 4000, (F, H, W), dtype=np.uint16)
    lut = rng.integers(0, 256, (256, 3), dtype=np.uint8)
    reps = 10
    t = min(timeit.repeat(lambda: render_oct(vol, 64, 25.5, 255.0), number=reps, repeat=3)) / reps
    print(f"oct {t * 1e3:.3f}")
    t = min(timeit.repeat(lambda: render_octa(vol, octa, 64, lut), number=reps, repeat=3)) / reps
    print(f"octa {t * 1e3:.3f}")
    frame16 = rng.integers(0, 65536, (1024, 500), dtype=np.uint16)
    frame8 = rng.integers(0, 256, (1024, 500), dtype=np.uint8)
    t = min(timeit.repeat(lambda: display_indices(frame16, 300.5, 40000.25), number=reps, repeat=3)) / reps
    print(f"indices_u16 {t * 1e3:.3f}")
    t = min(timeit.repeat(lambda: display_indices(frame8, 25.5, 255.0), number=reps, repeat=3)) / reps
    print(f"indices_u8 {t * 1e3:.3f}")


if __name__ == "__main__":
    main()
