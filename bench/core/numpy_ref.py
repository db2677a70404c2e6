"""numpy versions of the workbench's en-face, slab, write-back and measurement algorithms.

Written the way a numpy program computes them (dense float32 slab mask, whole-array
reductions); used as the reference by bench/core/compare.py and by the fixture generator
tests/core/gen_fixtures.py. Run with /usr/bin/python3.
"""
import numpy as np


def boundary_surface(upper, lower, max_rows):
    upper = np.clip(upper, 0, max_rows - 1)
    lower = np.clip(lower, 0, max_rows - 1)
    upper = np.where(upper >= lower, lower, upper)
    upper_min = np.uint32(upper.min())
    lower_max = np.uint32(lower.max())
    frames, width = upper.shape
    depth = int(lower_max) - int(upper_min)
    if np.all(upper == upper_min) and np.all(lower == lower_max):
        return np.ones((frames, depth, width), np.float32), upper_min, lower_max, upper, lower, False
    z = np.arange(depth)[None, :, None]
    u = (upper - upper_min)[:, None, :]
    l = (lower - upper_min)[:, None, :]
    mask = ((z >= u) & (z < l)).astype(np.float32)
    return mask, upper_min, lower_max, upper, lower, True


def proj_mean(vol, um, lm, mask, use):
    um, lm = int(um), int(lm)
    F, _, W = vol.shape
    out = np.zeros((F, W), np.float64)
    if lm - um <= 0:
        return out
    if use and mask is not None:
        for f in range(F):
            m = mask[f] > 0
            vals = vol[f, um:lm, :]
            cnt = m.sum(axis=0)
            s = np.where(m, vals, 0).sum(axis=0)
            out[f] = np.where(cnt > 0, s / np.maximum(cnt, 1), 0.0)
        return out
    sl = vol[:, um:lm, :]
    if sl.shape[1] == 0:
        return out
    return np.mean(sl, axis=1)


def project(vol, um, lm, mask, kind, use):
    um, lm = int(um), int(lm)
    D = lm - um
    F, _, W = vol.shape
    if D <= 0:
        return np.zeros((F, W), np.float64)
    masked = use and mask is not None
    sl = vol[:, um:lm, :]
    if kind == "Maximum":
        if masked:
            return np.max(sl * mask, axis=1, initial=0)
        return np.max(sl, axis=1, initial=0)
    if kind == "Minimum":
        if masked:
            return np.minimum(np.min(np.where(mask > 0, sl, 65535), axis=1), 65535)
        return np.minimum(np.min(sl.astype(np.result_type(sl.dtype, np.uint16)), axis=1,
                                 initial=65535), 65535)
    if kind == "Thickness":
        if masked:
            return mask.sum(axis=1)
        return np.ones((F, W), np.float32) * max(D, 0)
    return proj_mean(vol, um, lm, mask, use)


def enface_image(vol, um, lm, mask=None, kind="Mean", normalize=True, use=False):
    P = project(vol, um, lm, mask, kind, use)
    if normalize:
        lo, hi = P.min(), P.max()
        return ((P - lo) * 255.0 / (hi - lo + 1e-6)).astype(np.uint8)
    return P.astype(np.uint8)


def max_projection(vol, um, lm, mask, use=False):
    um, lm = int(um), int(lm)
    F, _, W = vol.shape
    if lm - um <= 0:
        return np.zeros((F, W), np.uint8)
    sl = vol[:, um:lm, :]
    if use and mask is not None:
        sl = sl * mask
    return np.max(sl, axis=1, initial=0).astype(np.uint8)


def nearest_index(a, b):
    return np.round(np.linspace(0, a - 1, b)).astype(np.int64)


def square_up(img):
    h, w = img.shape[:2]
    if h == w:
        return img
    s = max(h, w)
    return img[nearest_index(h, s)][:, nearest_index(w, s)]


def square_down(img, oh, ow):
    h, w = img.shape
    ri, ci = nearest_index(oh, h), nearest_index(ow, w)
    out = np.zeros((oh, ow), img.dtype)
    for r in range(h):
        np.maximum.at(out, (np.full(w, ri[r]), ci), img[r])
    return out


def sync_enface_diff(volume_mask, current, last, um, lm, mask):
    out = volume_mask.copy()
    um, lm = int(um), int(lm)
    depth = lm - um
    if last is None or last.shape != current.shape:
        changed = np.ones(current.shape, bool)
    else:
        changed = current != last
    if not changed.any():
        return out
    block = out[:, um:lm, :].copy()
    update = np.repeat(changed[:, None, :], depth, axis=1)
    if mask is not None:
        update &= mask > 0
    vals = np.broadcast_to(current[:, None, :], block.shape)
    block[update] = vals[update]
    out[:, um:lm, :] = block
    return out


def measurements(vol, area):
    def counts(a):
        vals, cnt = np.unique(a, return_counts=True)
        return {int(v): int(c) for v, c in zip(vals, cnt) if v > 0}
    v, a = counts(vol), counts(area)
    return {"volume_data": v, "area_data": a, "total_volume": int(vol.size),
            "total_area": int(area.size), "label_indices": sorted(set(v) | set(a))}


def measurements_bincount(vol, area):
    """The same counts with bincount, frame by frame (no 8-byte copy of the whole map)."""
    hv = np.zeros(256, np.int64)
    for f in range(vol.shape[0]):
        hv += np.bincount(vol[f].ravel(), minlength=256)
    ha = np.bincount(area.ravel(), minlength=256)
    v = {i: int(hv[i]) for i in range(1, 256) if hv[i]}
    a = {i: int(ha[i]) for i in range(1, 256) if ha[i]}
    return {"volume_data": v, "area_data": a, "total_volume": int(vol.size),
            "total_area": int(area.size), "label_indices": sorted(set(v) | set(a))}
