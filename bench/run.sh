#!/usr/bin/env bash
# Runs every benchmark folder: its compare.py driver when it has one, else its programs.
#
#   bash bench/run.sh [BUILD [DRIVER OPTIONS...]]
#
# The options after the build folder go to every compare.py driver; the ones all drivers share
# are in compare_common.py (e.g. --min-time 0.05 for a quick run).
set -euo pipefail
BUILD=${1:-build}
shift || true
BUILD=$(cd "$BUILD" && pwd)
cd "$(dirname "$0")"
for dir in */; do
  dir=${dir%/}
  if [ -f "$dir/compare.py" ]; then
    echo "== $dir"
    /usr/bin/python3 "$dir/compare.py" --build "$BUILD" "$@"
  else
    for exe in "$BUILD"/bin/bench_"$dir"*; do
      [ -x "$exe" ] || continue
      echo "== $dir: $(basename "$exe")"
      "$exe"
    done
  fi
done
