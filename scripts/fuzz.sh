#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in their own build folder, replays every
# reproducer once, then runs each target for SECONDS (default 60) on a copy of its corpus: the
# seeds generated at build time plus the inputs kept in the tree (fuzz/corpus/<kind>, what
# earlier long runs found), so that a short run starts where the long ones ended.
#   bash scripts/fuzz.sh [SECONDS] [--update-corpus] [fuzz_<kind>...]
# Names run only those targets. --update-corpus replaces fuzz/corpus/<kind> of each target that
# found nothing by its grown corpus minimised with -merge=1 (into an empty folder; inputs over
# 1 MiB are left out).
# Anything a target finds (crash-*, timeout-*, oom-*, leak-*) is left in build-fuzz/fuzz/runs/<kind>
# and run again alone with the target: a finding that stops the target again fails the run and is
# named; one that does not is reported as not reproducible (the log's end and the input's path)
# and does not fail it. A target that stops without leaving an input fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=60
UPDATE=0
only=()
for arg in "$@"; do
  case "$arg" in
    --update-corpus) UPDATE=1 ;;
    fuzz_*) only+=("$arg") ;;
    *[!0-9]* | '') echo "fuzz.sh: unknown argument '$arg'" >&2; exit 2 ;;
    *) SECS=$arg ;;
  esac
done
bash scripts/install-deps.sh --fuzz
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DVOXMARK_FUZZ=ON -DVOXMARK_BUILD_TESTS=OFF -DVOXMARK_BUILD_BENCH=OFF >/dev/null

# The fuzz targets and the targets that write their seed corpora.
mapfile -t fuzzers < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): phony$/\1/p' \
                       | grep -v -e '_corpus$' -e '_seeds$' -e '_autogen' | sort -u)
mapfile -t corpora < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*_corpus\): phony$/\1/p' | sort -u)
if [ ${#only[@]} -gt 0 ]; then
  for f in "${only[@]}"; do
    printf '%s\n' "${fuzzers[@]}" | grep -qx "$f" || { echo "fuzz.sh: no fuzz target '$f'" >&2; exit 2; }
  done
  fuzzers=("${only[@]}")
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${fuzzers[@]}" "${corpora[@]}"
(cd "$BUILD_DIR/fuzz" && ctest --output-on-failure -j "$JOBS")

# HDF5 and the embedded interpreter keep memory on purpose, so leaks are not findings here
# (scripts/sanitize.sh checks leaks of our own code).
failed=0
bin=$(cd "$BUILD_DIR/bin" && pwd)
for f in "${fuzzers[@]}"; do
  kind=${f#fuzz_}
  seeds="$BUILD_DIR/fuzz/corpus/$kind"
  kept="fuzz/corpus/$kind"
  runs="$BUILD_DIR/fuzz/runs/$kind"
  rm -rf "$runs" && mkdir -p "$runs/corpus"
  [ -d "$seeds" ] && cp -r "$seeds/." "$runs/corpus/"
  [ -d "$kept" ] && cp -r "$kept/." "$runs/corpus/"
  echo "== $f: ${SECS} s"
  if (cd "$runs" && ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$bin/$f" corpus -max_total_time="$SECS" \
        -rss_limit_mb=2048 -timeout=10 -detect_leaks=0 -print_final_stats=1 > log.txt 2>&1); then
    grep -E '^stat::number_of_executed_units' "$runs/log.txt" || true
    if [ "$UPDATE" = 1 ]; then
      # The grown corpus minimised into an empty folder, which then takes the kept one's place.
      rm -rf "$runs/merged" && mkdir "$runs/merged"
      if (cd "$runs" && ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$bin/$f" -merge=1 merged corpus \
            -rss_limit_mb=2048 -timeout=10 -detect_leaks=0 > merge.txt 2>&1); then
        # Inputs over 1 MiB are not kept in the tree.
        find "$runs/merged" -type f -size +1024k -print -delete | sed 's/^/   not kept (over 1 MiB): /'
        rm -rf "$kept" && mkdir -p "$kept" && cp -r "$runs/merged/." "$kept/"
        echo "   fuzz/corpus/$kind: $(ls -1 "$kept" | wc -l) inputs, $(du -sh "$kept" | cut -f1)"
      else
        echo "   FAILED: merging the corpus of $f; see $runs/merge.txt"
        failed=1
      fi
    fi
    continue
  fi
  found=$(cd "$runs" && ls -1 crash-* oom-* timeout-* leak-* 2>/dev/null | head -n 1 || true)
  if [ -z "$found" ]; then
    echo "   FAILED: $f stopped without leaving an input; see $runs/log.txt"
    tail -n 30 "$runs/log.txt"
    failed=1
    continue
  fi
  input="$runs/$found"
  # The input alone, three times over in one process, with the run's limits.
  if (cd "$runs" && ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" "$bin/$f" -runs=3 \
        -rss_limit_mb=2048 -timeout=10 -detect_leaks=0 "$found" > replay.txt 2>&1); then
    echo "   NOT REPRODUCIBLE: $f stopped once on $input, which passes when run alone"
    echo "   (not failing the run; the log's end follows, the whole log is $runs/log.txt)"
    tail -n 30 "$runs/log.txt"
  else
    echo "   FAILED: $f: reproducible finding, input $input (log $runs/log.txt, replay $runs/replay.txt)"
    tail -n 30 "$runs/replay.txt"
    failed=1
  fi
done
exit $failed
