"""numpy reference for the canvas benchmarks: the same work in plain numpy on a 1024 x 512
B-scan. A dab writes a disk of diameter 25 into the label frame and converts the changed
rectangle to colours through the 256-entry overlay table; a 50-dab drag stamps the disk at every
pixel of eight-pixel moves and converts each swept rectangle. Prints "<name> <milliseconds>"."""
import timeit

import numpy as np

H, W, SIZE = 512, 1024, 25


def disk(size):
    c = 0.5 if size % 2 else 0.0
    r = size / 2.0
    reach = size // 2 + 2
    d = np.arange(-reach, reach + 1)
    px = d[None, :] + 0.5 - c
    py = d[:, None] + 0.5 - c
    return (px * px + py * py) <= r * r + 1e-9, reach


MASK, REACH = disk(SIZE)
LUT = np.random.default_rng(1).integers(0, 256, (256, 4), dtype=np.uint8)


def stamp(labels, x, y, value):
    sub = labels[y - REACH:y + REACH + 1, x - REACH:x + REACH + 1]
    sub[MASK] = value


def dab(labels, k):
    x, y = 100 + (k * 37) % 800, 100 + (k * 53) % 300
    stamp(labels, x, y, 1 + (k & 1))
    return LUT[labels[y - REACH:y + REACH + 1, x - REACH:x + REACH + 1]]


def drag(labels, k):
    y = 60 + (k * 41) % 380
    x0, y0 = 50, y
    stamp(labels, x0, y0, 1 + (k & 1))
    for i in range(1, 51):
        x1, y1 = 50 + 8 * i, y + (i % 7)
        n = max(abs(x1 - x0), abs(y1 - y0))
        for t in range(1, n + 1):
            stamp(labels, x0 + round((x1 - x0) * t / n), y0 + round((y1 - y0) * t / n), 1 + (k & 1))
        ya, yb = min(y0, y1) - REACH, max(y0, y1) + REACH + 1
        xa, xb = min(x0, x1) - REACH, max(x0, x1) + REACH + 1
        LUT[labels[ya:yb, xa:xb]]
        x0, y0 = x1, y1


def best(fn, number):
    labels = np.zeros((H, W), np.uint8)
    counter = iter(range(10**9))
    times = timeit.repeat(lambda: fn(labels, next(counter)), number=number, repeat=5)
    return min(times) / number * 1e3


print("dab", best(dab, 2000))
print("drag50", best(drag, 20))
