#!/usr/bin/env bash
# Runs every benchmark folder: its compare.py driver when it has one, else its programs.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
cd "$(dirname "$0")"
for dir in */; do
  dir=${dir%/}
  if [ -f "$dir/compare.py" ]; then
    echo "== $dir"
    /usr/bin/python3 "$dir/compare.py" --build "$BUILD"
  else
    for exe in "$BUILD"/bin/bench_"$dir"*; do
      [ -x "$exe" ] || continue
      echo "== $dir: $(basename "$exe")"
      "$exe"
    done
  fi
done
