#!/usr/bin/python3
"""Runs end-to-end test modules (tests/e2e/test_*.py; by default every one) against a built tree,
under an X server:

    xvfb-run -a python3 run_e2e.py --zolvix build/bin/zolvix --plugin .../zolvix_ext_voxmark.so \
        --driver .../zolvix_e2e_driver.so [--module test_workflows] [-k PATTERN]
"""
import argparse
import glob
import importlib
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_host  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zolvix", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", action="append", default=[],
                        help="a test module to run (repeatable); every test_*.py when none is given")
    parser.add_argument("-k", dest="pattern", default=None)
    args = parser.parse_args()
    e2e_host.ARGS.zolvix, e2e_host.ARGS.plugin, e2e_host.ARGS.driver = (
        os.path.abspath(args.zolvix), os.path.abspath(args.plugin), os.path.abspath(args.driver))
    if not os.environ.get("DISPLAY"):
        sys.exit("run_e2e.py needs an X server (DISPLAY); ctest runs it under xvfb-run")
    if shutil.which("xdotool") is None:
        sys.exit("run_e2e.py needs xdotool (scripts/install-deps.sh installs it)")
    here = os.path.dirname(os.path.abspath(__file__))
    names = args.module or sorted(os.path.splitext(os.path.basename(p))[0]
                                  for p in glob.glob(os.path.join(here, "test_*.py")))
    loader = unittest.TestLoader()
    if args.pattern:
        loader.testNamePatterns = ["*%s*" % args.pattern]
    suite = unittest.TestSuite(loader.loadTestsFromModule(importlib.import_module(n)) for n in names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
