"""Python reference for bench_fileio_json: json.loads of the same texts (a TIFF description and a
curve file of 25,000 to 100,000 keys, keys k0, k1, ... in hexadecimal holding i % 7 after the
file's own keys). Prints "<kind>-<keys> <milliseconds>" (the median of 7 runs)."""
import json
import statistics
import time


def keys_text(n, head, head_keys):
    return "{" + head + "".join(',"k%x":%d' % (i, i % 7) for i in range(n - head_keys)) + "}"


TEXTS = {
    "description": lambda n: keys_text(n, '"app_name":"voxmark"', 1),
    "curve": lambda n: keys_text(n, '"volume_size":[2,8,3],"curves":{"ILM":[[1,2,3],[4,5,6]]}', 3),
}

for kind, make in TEXTS.items():
    for n in (25000, 50000, 100000):
        text = make(n)
        times = []
        for _ in range(7):
            t = time.perf_counter()
            json.loads(text)
            times.append(time.perf_counter() - t)
        print(f"{kind}-{n} {statistics.median(times) * 1e3:.3f}")
