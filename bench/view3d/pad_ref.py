"""numpy reference for the zero border of the 3D view: np.pad of a 128 x 1024 x 512 uint8 label
volume by one voxel on every face. Prints "pad <ms>" (best of 5)."""
import time

import numpy as np

rng = np.random.default_rng(0)
labels = rng.integers(0, 3, size=(128, 1024, 512), dtype=np.uint8)
best = float("inf")
for _ in range(5):
    t = time.perf_counter()
    padded = np.ascontiguousarray(np.pad(labels, 1, mode="constant", constant_values=0))
    best = min(best, time.perf_counter() - t)
print(f"pad {best * 1e3:.3f}")
