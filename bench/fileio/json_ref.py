"""Python reference for bench_fileio_json: json.loads of the same texts (a TIFF description and a
curve file of 25,000 to 100,000 keys, keys k0, k1, ... in hexadecimal holding i % 7 after the
file's own keys; a curve file of 5 million numbers; curve files of 2 MB and 30 MB that open lists
to their end, which json.loads refuses with a RecursionError). Prints "<kind>-<size>
<milliseconds>" (the median of 7 runs).

    json_ref.py --write FOLDER   writes the curve files of 5 million numbers and unclosed lists,
                                 and curve files whose "other" member holds about 900,000 values
                                 of one shape (shape-numbers.json, ...: see SHAPES)
    json_ref.py --peak FILE      reads one file and parses it, prints "<peak growth MiB> <seconds>
                                 read|refused" (the growth of the peak resident memory over the
                                 memory before the file was read)"""
import json
import os
import resource
import statistics
import sys
import time


def keys_text(n, head, head_keys):
    return "{" + head + "".join(',"k%x":%d' % (i, i % 7) for i in range(n - head_keys)) + "}"


def numbers_text(numbers):
    """rows of 1000 one-digit numbers, as bench_json.cpp writes them."""
    rows = numbers // 1000
    body = ",".join("[" + ",".join(str((r * 1000 + c) % 10) for c in range(1000)) + "]" for r in range(rows))
    return '{"volume_size":[%d,1,1000],"curves":{"ILM":[' % rows + body + "]}}"


def shape_value(shape):
    """The other member of a shape file: up to 900,000 values of one shape, within the bounds of
    the reader (1,000,000 values, 250,000 keys)."""
    if shape == "numbers":  # one timestamp a value
        return "[" + ",".join("%d.%06d" % (1700000000 + i // 1000, i % 1000000) for i in range(900000)) + "]"
    if shape == "integers":
        return "[" + ",".join(str(i * 7919 % 1000003) for i in range(900000)) + "]"
    if shape == "strings":
        return "[" + ",".join('"s%d"' % (i % 1000) for i in range(900000)) + "]"
    if shape == "objects":  # 4 values and 3 keys each (the bound on keys: 250,000)
        return "[" + ",".join('{"x":%d,"y":%d.5,"n":"p%d"}' % (i, i % 100, i % 10) for i in range(80000)) + "]"
    if shape == "nested":  # lists 30 deep, one number inside
        return "[" + ",".join("[" * 29 + str(i) + "]" * 29 for i in range(30000)) + "]"
    if shape == "rows":
        return "[" + ",".join("[" + ",".join(str((r + c) % 1000) for c in range(1000)) + "]" for r in range(900)) + "]"
    if shape == "mixed":  # 10 values and a key each
        return "[" + ",".join('[%d,%d.25,"t%d",null,true,{"a":[%d,2]}]' % (i, i, i % 10, i) for i in range(90000)) + "]"
    raise ValueError(shape)


SHAPES = ("numbers", "integers", "strings", "objects", "nested", "rows", "mixed")


def shape_text(shape):
    """A curve file whose other member holds the shape."""
    return '{"volume_size":[2,1,3],"curves":{"ILM":[[1,2,3],[4,5,6]]},"other":' + shape_value(shape) + "}"


def unclosed_text(size):
    head = '{"curves":{"ILM":'
    return head + "[" * (size - len(head))


TEXTS = {
    "description": [(n, lambda n: keys_text(n, '"app_name":"voxmark"', 1)) for n in (25000, 50000, 100000)],
    "curve": [(n, lambda n: keys_text(n, '"volume_size":[2,8,3],"curves":{"ILM":[[1,2,3],[4,5,6]]}', 3))
              for n in (25000, 50000, 100000)],
    "numbers": [(5000000, numbers_text)],
    "unclosed": [(n, unclosed_text) for n in (2000000, 30000000)],
}


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def loads(text):
    try:
        return json.loads(text)
    except RecursionError:
        return None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--write":
        for kind in ("numbers", "unclosed"):
            for n, make in TEXTS[kind]:
                with open(os.path.join(sys.argv[2], f"{kind}-{n}.json"), "w") as f:
                    f.write(make(n))
        for shape in SHAPES:
            with open(os.path.join(sys.argv[2], f"shape-{shape}.json"), "w") as f:
                f.write(shape_text(shape))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--peak":
        before = rss_kib()
        t = time.perf_counter()
        with open(sys.argv[2]) as f:
            value = loads(f.read())
        s = time.perf_counter() - t
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(f"{(peak - before) / 1024:.1f} {s:.3f} {'refused' if value is None else 'read'}")
        return
    for kind, cases in TEXTS.items():
        for n, make in cases:
            text = make(n)
            times = []
            for _ in range(7):
                t = time.perf_counter()
                loads(text)
                times.append(time.perf_counter() - t)
            print(f"{kind}-{n} {statistics.median(times) * 1e3:.3f}")


if __name__ == "__main__":
    main()
