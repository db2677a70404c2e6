"""What the benchmark folders' compare.py drivers share: their common options, running a Google
Benchmark program with JSON output, running a numpy reference script, reading times and
printing the tables.

A driver adds its folder's parent to sys.path and imports this module:

    sys.path.insert(0, os.path.dirname(HERE))
    import compare_common as cc
"""
import argparse
import json
import os
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
PYTHON = "/usr/bin/python3"  # Debian's interpreter, which has numpy

# Seconds per unit of a Google Benchmark time, and milliseconds per unit.
_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
_MILLISECONDS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def parser(program, doc=None, min_time=None):
    """An argument parser with the options every driver has: --build (the build folder whose
    bin/<program> runs), --bench (the program's path, overriding --build) and --min-time (the
    benchmark program's --benchmark_min_time; its own default when not given)."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"),
                    help=f"build folder whose bin/{program} is run")
    ap.add_argument("--bench", default=None, help=f"path of {program} (overrides --build)")
    ap.add_argument("--min-time", default=min_time,
                    help="seconds each benchmark runs at least (--benchmark_min_time)")
    return ap


def parse_args(ap, program):
    """Parses the arguments and fills in args.bench from --build where it is not given."""
    args = ap.parse_args()
    if args.bench is None:
        args.bench = os.path.join(args.build, "bin", program)
    return args


def qt_env(platform="offscreen", force=False):
    """The environment with QT_QPA_PLATFORM set (kept as it is unless `force`)."""
    env = dict(os.environ)
    if force or "QT_QPA_PLATFORM" not in env:
        env["QT_QPA_PLATFORM"] = platform
    return env


def run_benchmarks(exe, extra=(), env=None, min_time=None, wrapper=()):
    """Runs the Google Benchmark program `exe` with JSON output and returns its list of
    benchmarks (as the program wrote them, aggregates included). `wrapper` is put in front of
    the command (e.g. xvfb-run and its options)."""
    cmd = list(wrapper) + [exe, "--benchmark_format=json"]
    if min_time is not None:
        cmd.append(f"--benchmark_min_time={min_time}")
    cmd += list(extra)
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["benchmarks"]


def seconds(b):
    """A benchmark's real time in seconds."""
    return b["real_time"] * _SECONDS[b.get("time_unit", "ns")]


def ms(b):
    """A benchmark's real time in milliseconds."""
    return b["real_time"] * _MILLISECONDS[b.get("time_unit", "ns")]


def ms_by_name(benchmarks):
    """{name: real time in ms} of a benchmark list."""
    return {b["name"]: ms(b) for b in benchmarks}


def run_reference(script):
    """Runs a numpy reference script with Debian's interpreter and returns what it printed."""
    return subprocess.run([PYTHON, script], check=True, capture_output=True, text=True).stdout


def reference_json(script):
    """A reference script's output read as JSON."""
    return json.loads(run_reference(script))


def reference_ms(script):
    """A reference script's output read as lines of 'key milliseconds'."""
    return {k: float(v) for k, v in (line.split() for line in run_reference(script).splitlines() if line.strip())}


def load_line():
    """The load average, to print beside a table: the machine is shared and busy."""
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def print_table(title, head, rows):
    """Prints `rows` (tuples of strings) under `head` in columns separated by ' | ', with the
    title and the load average at the time above them."""
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    fmt = " | ".join("{:<%d}" % w for w in widths)
    print(f"\n{title}\n(load average {load_line()} when the table was printed)")
    print(fmt.format(*head))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(fmt.format(*r))
    sys.stdout.flush()


def ratio_head(title, width=44):
    """The head line of a ratio table: the title, then the C++ and numpy times and their ratio."""
    return f"{title:{width}s} {'C++ ms':>9s} {'numpy ms':>9s} {'numpy/C++':>9s}"


def ratio_row(label, cpp_ms, numpy_ms=None, width=44):
    """One line of a ratio table; without a numpy time its two columns stay blank."""
    ref = f"{numpy_ms:9.3f} {numpy_ms / cpp_ms:9.1f}" if numpy_ms else f"{'':9s} {'':9s}"
    return f"{label:{width}s} {cpp_ms:9.3f} {ref}"
