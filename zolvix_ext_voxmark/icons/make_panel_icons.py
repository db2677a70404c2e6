#!/usr/bin/python3
"""Draws the labeling panels' 48 x 48 icons into panels/ beside this script (the PNG files
are encoded by hand). Run with /usr/bin/python3 (numpy only)."""
import os
import struct
import zlib

import numpy as np

N = 48
SS = 4  # supersampling per axis


def coverage(inside):
    """Fraction of each pixel covered by the shape `inside(x, y)` (y down, pixel centres)."""
    o = (np.arange(SS) + 0.5) / SS
    ys = (np.arange(N)[:, None] + o[None, :]).reshape(-1)
    xs = ys.copy()
    X, Y = np.meshgrid(xs, ys)
    m = inside(X, Y).astype(np.float64)
    return m.reshape(N, SS, N, SS).mean(axis=(1, 3))


def eye_glyph(X, Y):
    """A centre disc in a thick ring broken at the upper left, with a quarter arc in the gap."""
    dx, dy = X - 24.0, Y - 24.0
    r = np.hypot(dx, dy)
    ang = np.degrees(np.arctan2(-dy, dx)) % 360.0  # counter-clockwise, y up
    disc = r <= 7.0
    ring = (r >= 11.5) & (r <= 19.0) & ~((ang > 100.0) & (ang < 170.0))
    quarter = (r >= 14.0) & (r <= 23.0) & (ang > 110.0) & (ang < 160.0)
    return disc | ring | quarter


def link_glyph(X, Y):
    """Two interlocking open rings, tilted along the diagonal."""
    out = np.zeros_like(X, dtype=bool)
    for cx, cy in ((17.0, 31.0), (31.0, 17.0)):
        dx, dy = X - cx, Y - cy
        # An ellipse along the diagonal.
        u = (dx - dy) / np.sqrt(2.0)
        v = (dx + dy) / np.sqrt(2.0)
        q = np.hypot(u / 13.0, v / 8.0)
        out |= (q >= 0.68) & (q <= 1.0)
    return out


def png(rows, color_type, bit_depth=8, plte=None, trns=None):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, bit_depth, color_type, 0, 0, 0))
    if plte is not None:
        out += chunk(b"PLTE", plte)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    out += chunk(b"IDAT", zlib.compress(raw, 9))
    out += chunk(b"IEND", b"")
    return out


def rgba_png(cov, rgb, edge=None):
    img = np.zeros((N, N, 4), np.uint8)
    img[..., 0:3] = rgb
    img[..., 3] = np.round(cov * 255.0).astype(np.uint8)
    if edge is not None:
        # A faint outline where the glyph is partly covered.
        part = (cov > 0.0) & (cov < 1.0)
        img[part, 0:3] = edge
    return png([img[y].reshape(-1) for y in range(N)], 6)


def palette_png(cov, rgb):
    # Index = opacity step (16 levels of the one colour), index 0 fully transparent.
    idx = np.round(cov * 15.0).astype(np.uint8)
    plte = bytes(list(rgb) * 16)
    trns = bytes(int(round(k * 255 / 15)) for k in range(16))
    return png([idx[y] for y in range(N)], 3, plte=plte, trns=trns)


def main():
    eye = coverage(eye_glyph)
    link = coverage(link_glyph)
    icons = {
        "show": palette_png(eye, (47, 85, 151)),
        "hide": rgba_png(eye, (166, 166, 166), edge=(196, 170, 140)),
        "link": rgba_png(link, (47, 85, 151)),
        "unlink": rgba_png(link, (191, 191, 191)),
    }
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "panels")
    for name, data in icons.items():
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
