#!/usr/bin/env bash
# Builds the fuzz targets, then runs each for <seconds> (default 60), all at
# once, with the seed corpus of tests/fuzz/corpus/<target>/ (every crash input
# kept there is replayed first). Prints executions per target; exits 1 when
# any target found a crash (the input is left in $FUZZ_OUT/crashes/), 77 when
# clang-16 is missing.
#   tests/fuzz/run.sh [seconds] [target...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(json jsonschema targz eventlog manifest http); fi
export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$root/build-fuzz}
out=${FUZZ_OUT:-$FUZZ_BUILD_DIR/runs}

"$here/build.sh"
rc=$?
if [ $rc -eq 77 ]; then exit 77; fi
if [ $rc -ne 0 ]; then echo "fuzz build failed" >&2; exit 1; fi

mkdir -p "$out/crashes"
# The targets' scratch folders go here, whatever way they end, and go with the run.
scratch="$out/tmp"
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  bin="$FUZZ_BUILD_DIR/${t}_fuzz"
  if [ ! -x "$bin" ]; then echo "$t: not built, skipped"; continue; fi
  mkdir -p "$out/corpus/$t" "$scratch/$t"
  ( cd "$out" && TMPDIR="$scratch/$t" "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$out/crashes/$t-" \
      "$out/corpus/$t" "$here/corpus/$t" >"$out/$t.log" 2>&1 ) &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  t=${entry#*:}
  wait "$pid"
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' | tail -1)
  if [ $status -eq 0 ]; then
    echo "$t: ok, ${execs:-?} executions in ${secs}s"
  else
    failed=1
    echo "$t: FAILED (status $status), ${execs:-?} executions; log $out/$t.log"
    grep -m1 -A30 -E 'ERROR: (Address|Undefined|libFuzzer)|runtime error|fuzz check failed' "$out/$t.log" | head -40
  fi
done
exit $failed
