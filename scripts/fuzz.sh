#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in their own build folder, replays every
# reproducer once, then runs each target for SECONDS (default 60) on a copy of its corpus: the
# seeds generated at build time plus the inputs kept in the tree (fuzz/corpus/<kind>, what
# earlier long runs found), so that a short run starts where the long ones ended.
#   bash scripts/fuzz.sh [SECONDS] [--update-corpus] [--prune-corpus] [fuzz_<kind>...]
# Names run only those targets. Up to JOBS targets (default: the number of cores) run at once;
# each report is printed whole when its target is done.
# --update-corpus replaces fuzz/corpus/<kind> of each target that found nothing by its grown
# corpus minimised with -merge=1 (into an empty folder), less the inputs over 1 MiB and those that
# take longer than SLOW_MS (default 1500) alone.
# --prune-corpus runs no campaign: it times every input kept in fuzz/corpus/<kind> alone and
# removes those that take longer than SLOW_MS.
# A kept input must run well inside the campaign's limit of CAMPAIGN_TIMEOUT seconds per input
# (10) on a slow or busy machine too: one that comes near it stops a short run as a "timeout"
# with no change in the code.
#
# Anything a target finds (crash-*, timeout-*, oom-*, leak-*) is run again alone with the
# target, three times in one process, with a per-input limit of REPLAY_TIMEOUT seconds (60), well
# above the campaign's, so that a slow input on a busy machine is not taken for a hang. A finding
# that stops the target again fails the run and is named; one that does not is reported as not
# reproducible and does not fail it. Either way the input and the logs are copied to
# ${VOXMARK_FINDINGS:-$HOME/voxmark-findings}/<date>-<target>/, outside the build and source
# folders (CI deletes its clone), and the last line counts them:
#   fuzz: 10 targets, no findings    or    fuzz: 10 targets, 1 finding kept in DIR (...)
# That line is also written to <build>/fuzz/summary.txt. A target that stops without leaving an
# input fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=60
UPDATE=0
PRUNE=0
only=()
for arg in "$@"; do
  case "$arg" in
    --update-corpus) UPDATE=1 ;;
    --prune-corpus) PRUNE=1 ;;
    fuzz_*) only+=("$arg") ;;
    *[!0-9]* | '') echo "fuzz.sh: unknown argument '$arg'" >&2; exit 2 ;;
    *) SECS=$arg ;;
  esac
done
bash scripts/install-deps.sh --fuzz
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
CAMPAIGN_TIMEOUT=${CAMPAIGN_TIMEOUT:-10}
REPLAY_TIMEOUT=${REPLAY_TIMEOUT:-60}
SLOW_MS=${SLOW_MS:-1500}
FINDINGS=${VOXMARK_FINDINGS:-$HOME/voxmark-findings}
# Several targets store their inputs as files in the temporary folder, one per process, and leave
# them there (so does a target that crashes): the replays and campaigns get a folder of this
# run's own, removed when the run ends. Absolute: the targets run from other folders.
run_tmp=$(cd "$(mktemp -d "${TMPDIR:-/tmp}/voxmark-fuzz-run.XXXXXX")" && pwd)
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DVOXMARK_FUZZ=ON -DVOXMARK_BUILD_TESTS=OFF -DVOXMARK_BUILD_BENCH=OFF >/dev/null

# The fuzz targets and the targets that write their seed corpora.
mapfile -t fuzzers < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): phony$/\1/p' \
                       | grep -v -e '_corpus$' -e '_seeds$' -e '_autogen' | sort -u)
mapfile -t corpora < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*_corpus\): phony$/\1/p' | sort -u)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz.sh: the build folder $BUILD_DIR has no fuzz targets" >&2
  exit 1
fi
if [ ${#only[@]} -gt 0 ]; then
  for f in "${only[@]}"; do
    printf '%s\n' "${fuzzers[@]}" | grep -qx "$f" || { echo "fuzz.sh: no fuzz target '$f'" >&2; exit 2; }
  done
  fuzzers=("${only[@]}")
fi
if [ "$PRUNE" = 1 ]; then
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${fuzzers[@]}"
else
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "${fuzzers[@]}" "${corpora[@]}"
  (cd "$BUILD_DIR/fuzz" && ctest --output-on-failure -j "$JOBS")
fi

# HDF5 and the embedded interpreter keep memory on purpose, so leaks are not findings here
# (scripts/sanitize.sh checks leaks of our own code).
bin=$(cd "$BUILD_DIR/bin" && pwd)
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# time_inputs TARGET DIR: runs every file of DIR once, each alone, in one process of TARGET
# (run from DIR's parent) and prints "<milliseconds> <file>" for each; fails when the target
# stops on one of them.
time_inputs() {
  local target=$1 dir=$2 out
  out=$(mktemp)
  # In batches, so that the command line stays short whatever the size of the corpus.
  if ! (cd "$dir/.." && find "$(basename "$dir")" -type f -print0 | sort -z \
        | xargs -0 -r -n 200 "$bin/$target" -rss_limit_mb=2048 -timeout="$REPLAY_TIMEOUT" \
            -detect_leaks=0) > "$out" 2>&1; then
    tail -n 30 "$out" >&2
    rm -f "$out"
    return 1
  fi
  sed -n 's/^Executed \(.*\) in \([0-9]*\) ms$/\2 \1/p' "$out"
  rm -f "$out"
}

# drop_slow TARGET DIR: removes the inputs of DIR that take longer than SLOW_MS alone and names
# them.
drop_slow() {
  local target=$1 dir=$2 times
  times=$(time_inputs "$target" "$dir") || return 1
  if [ "$(printf '%s\n' "$times" | grep -c .)" -ne "$(find "$dir" -type f | wc -l)" ]; then
    echo "   could not time every input of $dir" >&2
    return 1
  fi
  printf '%s\n' "$times" | while read -r ms file; do
    if [ "$ms" -gt "$SLOW_MS" ]; then
      echo "   not kept (${ms} ms alone, over ${SLOW_MS} ms): $(basename "$file")"
      rm -f "$dir/../$file"
    fi
  done
}

if [ "$PRUNE" = 1 ]; then
  failed=0
  for f in "${fuzzers[@]}"; do
    kept="fuzz/corpus/${f#fuzz_}"
    [ -d "$kept" ] || continue
    echo "== $f: timing the $(find "$kept" -type f | wc -l) inputs of $kept"
    if ! drop_slow "$f" "$kept"; then
      echo "   FAILED: $f stopped on an input of $kept"
      failed=1
      continue
    fi
    echo "   $kept: $(find "$kept" -type f | wc -l) inputs, $(du -sh "$kept" | cut -f1)"
  done
  exit $failed
fi

# keep_finding TARGET RUNS INPUT VERDICT: copies the input and the logs out of the build folder.
keep_finding() {
  local f=$1 runs=$2 input=$3 verdict=$4 dir
  dir="$FINDINGS/$(date +%Y-%m-%d-%H%M%S)-$f"
  mkdir -p "$dir"
  cp "$input" "$runs/log.txt" "$dir/"
  [ -f "$runs/replay.txt" ] && cp "$runs/replay.txt" "$dir/"
  {
    echo "target: $f"
    echo "input: $(basename "$input")"
    echo "verdict: $verdict"
    echo "commit: $(git rev-parse HEAD 2>/dev/null || echo unknown)"
    echo "replay: $bin/$f -runs=3 -rss_limit_mb=2048 -timeout=$REPLAY_TIMEOUT -detect_leaks=0 $(basename "$input")"
  } > "$dir/finding.txt"
  echo "   kept in $dir"
}

# run_target TARGET: the campaign of one target; prints its report, returns 1 when the run
# fails and writes "reproducible" or "not-reproducible" to its folder's verdict file when the
# target stopped on an input.
run_target() {
  local f=$1 kind seeds kept runs found input
  kind=${f#fuzz_}
  seeds="$BUILD_DIR/fuzz/corpus/$kind"
  kept="fuzz/corpus/$kind"
  runs="$BUILD_DIR/fuzz/runs/$kind"
  rm -rf "$runs" && mkdir -p "$runs/corpus"
  [ -d "$seeds" ] && cp -r "$seeds/." "$runs/corpus/"
  [ -d "$kept" ] && cp -r "$kept/." "$runs/corpus/"
  echo "== $f: ${SECS} s"
  if (cd "$runs" && "$bin/$f" corpus -max_total_time="$SECS" \
        -rss_limit_mb=2048 -timeout="$CAMPAIGN_TIMEOUT" -detect_leaks=0 -print_final_stats=1 > log.txt 2>&1); then
    grep -E '^stat::number_of_executed_units' "$runs/log.txt" || true
    if [ "$UPDATE" = 1 ]; then
      # The grown corpus minimised into an empty folder, which then takes the kept one's place.
      rm -rf "$runs/merged" && mkdir "$runs/merged"
      if ! (cd "$runs" && "$bin/$f" -merge=1 merged corpus \
            -rss_limit_mb=2048 -timeout="$CAMPAIGN_TIMEOUT" -detect_leaks=0 > merge.txt 2>&1); then
        echo "   FAILED: merging the corpus of $f; see $runs/merge.txt"
        return 1
      fi
      # Inputs over 1 MiB are not kept in the tree, nor inputs that come near the campaign's
      # limit (each is timed alone).
      find "$runs/merged" -type f -size +1024k -print -delete | sed 's/^/   not kept (over 1 MiB): /'
      if ! drop_slow "$f" "$runs/merged"; then
        echo "   FAILED: $f stopped on an input of its merged corpus; see above"
        return 1
      fi
      rm -rf "$kept" && mkdir -p "$kept" && cp -r "$runs/merged/." "$kept/"
      echo "   fuzz/corpus/$kind: $(ls -1 "$kept" | wc -l) inputs, $(du -sh "$kept" | cut -f1)"
    fi
    return 0
  fi
  found=$(cd "$runs" && ls -1 crash-* oom-* timeout-* leak-* 2>/dev/null | head -n 1 || true)
  if [ -z "$found" ]; then
    echo "   FAILED: $f stopped without leaving an input; see $runs/log.txt"
    tail -n 30 "$runs/log.txt"
    return 1
  fi
  input="$runs/$found"
  # The input alone, three times over in one process, with a limit well above the campaign's.
  if (cd "$runs" && "$bin/$f" -runs=3 -rss_limit_mb=2048 -timeout="$REPLAY_TIMEOUT" \
        -detect_leaks=0 "$found" > replay.txt 2>&1); then
    echo not-reproducible > "$runs/verdict"
    echo "   NOT REPRODUCIBLE: $f stopped once on $input, which passes when run alone"
    echo "   (not failing the run; the log's end follows, the whole log is $runs/log.txt)"
    tail -n 30 "$runs/log.txt"
    keep_finding "$f" "$runs" "$input" "stopped the campaign once; passes when run alone"
    return 0
  fi
  echo reproducible > "$runs/verdict"
  echo "   FAILED: $f: reproducible finding, input $input (log $runs/log.txt, replay $runs/replay.txt)"
  tail -n 30 "$runs/replay.txt"
  keep_finding "$f" "$runs" "$input" "reproducible: stops the target when run alone"
  return 1
}

# Up to JOBS campaigns at once (each is one process on one core); the reports come in the
# targets' order, each as a whole.
report_dir="$BUILD_DIR/fuzz/reports"
rm -rf "$report_dir" && mkdir -p "$report_dir"
pids=()
for i in "${!fuzzers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  f=${fuzzers[$i]}
  ( if run_target "$f" > "$report_dir/$f.txt" 2>&1; then echo 0; else echo 1; fi > "$report_dir/$f.rc" ) &
  pids[$i]=$!
done
failed=0
findings=0
not_reproducible=0
for i in "${!fuzzers[@]}"; do
  f=${fuzzers[$i]}
  wait "${pids[$i]}" || true
  cat "$report_dir/$f.txt"
  [ "$(cat "$report_dir/$f.rc" 2>/dev/null || echo 1)" = 0 ] || failed=1
  verdict="$BUILD_DIR/fuzz/runs/${f#fuzz_}/verdict"
  if [ -f "$verdict" ]; then
    findings=$((findings + 1))
    [ "$(cat "$verdict")" = not-reproducible ] && not_reproducible=$((not_reproducible + 1))
  fi
done

[ ${#fuzzers[@]} = 1 ] && targets=target || targets=targets
if [ "$findings" = 0 ]; then
  summary="fuzz: ${#fuzzers[@]} $targets, no findings"
else
  [ "$findings" = 1 ] && noun=finding || noun=findings
  summary="fuzz: ${#fuzzers[@]} $targets, $findings $noun kept in $FINDINGS ($not_reproducible not reproducible)"
fi
echo "$summary" | tee "$BUILD_DIR/fuzz/summary.txt"
exit $failed
