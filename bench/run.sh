#!/usr/bin/env bash
# Runs every benchmark folder: its compare.py driver when it has one, else its programs.
#
#   bash bench/run.sh [BUILD [DRIVER OPTIONS...]]
#
# The options after the build folder go to every compare.py driver; the ones all drivers share
# are in compare_common.py (e.g. --min-time 0.05 for a quick run). A folder that fails (a driver
# exits non-zero when a timing target is missed) does not stop the others; the script then
# names the failed folders and exits non-zero.
set -euo pipefail
BUILD=${1:-build}
shift || true
BUILD=$(cd "$BUILD" && pwd)
cd "$(dirname "$0")"
failed=()
for dir in */; do
  dir=${dir%/}
  if [ -f "$dir/compare.py" ]; then
    echo "== $dir"
    /usr/bin/python3 "$dir/compare.py" --build "$BUILD" "$@" || failed+=("$dir")
  else
    for exe in "$BUILD"/bin/bench_"$dir"*; do
      [ -x "$exe" ] || continue
      echo "== $dir: $(basename "$exe")"
      "$exe" || failed+=("$dir: $(basename "$exe")")
    done
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
