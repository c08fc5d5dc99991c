#!/usr/bin/env bash
# Runs the libFuzzer targets one after another, SECONDS each (default all five targets).
# Usage: scripts/fuzz.sh [--keep-going] [--no-build] [--fixed] SECONDS [TARGET...]
#   --keep-going  go on after a finding and collect them all (for long runs)
#   --no-build    use the binaries already in build/sanitize
#   --fixed       a fixed seed and a fixed number of executions per target instead of SECONDS
#                 (about SECONDS on this machine): from the same working corpus (none yet, as in
#                 CI) runs try the same inputs (rarely a target drifts late in a run: libFuzzer's
#                 own threads still run on their timers)
# Each target grows a working corpus in build/fuzz/corpus/TARGET, started from fuzz/seeds/TARGET
# and fuzz/regressions/TARGET; findings are written to build/fuzz/findings/TARGET-*, and the
# log to build/fuzz/TARGET.log. Exits non-zero when any target found anything. Inputs that only
# ran slowly (libFuzzer's slow-unit-* files, e.g. a small image file declaring a huge picture)
# are listed but are not findings: how slow depends on the machine, and CI must not.
set -euo pipefail
cd "$(dirname "$0")/.."

keep_going=0
build=1
fixed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-going) keep_going=1 ;;
    --no-build) build=0 ;;
    --fixed) fixed=1 ;;
    *) break ;;
  esac
  shift
done
seconds="${1:?usage: scripts/fuzz.sh [--keep-going] [--no-build] SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decode_image stream_header round_trip read_image load_image_from_memory)

[ $build = 1 ] && bash scripts/sanitize.sh --build-only

# Fixed runs start the targets without address randomisation where the system allows it, and
# without AddressSanitizer's stack frames on the heap (with leak checks, which scan them, those
# make a run's path depend on the timing of libFuzzer's threads; the unit tests keep them on).
launch=()
if [ $fixed = 1 ]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then launch=(setarch "$(uname -m)" -R); fi
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_stack_use_after_return=0"
fi

out=build/fuzz
mkdir -p "$out/findings"
failed=0
passed_targets=0
failed_targets=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  inputs=("fuzz/seeds/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  flags=(-timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/findings/$t-")
  if [ $fixed = 1 ]; then
    # Executions per second of each target under the sanitizers, measured on a 2-core machine.
    declare -A rate=([decode_image]=70 [stream_header]=1300 [round_trip]=17 [read_image]=150
                     [load_image_from_memory]=1300)
    # The working corpus is not reloaded on a timer: with that, or with address randomisation
    # (pointer comparisons feed libFuzzer's dictionaries), two runs part ways within seconds.
    flags+=(-seed=1 -runs=$(( ${rate[$t]:-100} * seconds )) -reload=0)
  else
    flags+=(-max_total_time="$seconds")
  fi
  [ $keep_going = 1 ] && flags+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  findings() { find "$out/findings" -name "$t-*" ! -name "$t-slow-unit-*" | wc -l; }
  slow() { find "$out/findings" -name "$t-slow-unit-*" | wc -l; }
  before=$(findings)
  slow_before=$(slow)
  echo "fuzzing $t for ${seconds}s"
  rc=0
  "${launch[@]}" "build/sanitize/fuzz_$t" "${flags[@]}" "$corpus" "${inputs[@]}" >"$out/$t.log" 2>&1 || rc=$?
  found=$(( $(findings) - before ))
  slow_units=$(( $(slow) - slow_before ))
  if [ $keep_going = 1 ]; then
    runs=$(grep -o '^#[0-9]*' "$out/$t.log" | tail -1 | tr -d '#')
  else
    runs=$(grep -o 'number_of_executed_units: [0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || true)
  fi
  echo "$t: ${runs:-?} executions, corpus $(find "$corpus" -type f | wc -l) inputs, $found findings, $slow_units slow inputs (exit $rc)"
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    failed_targets=$((failed_targets + 1))
    grep -E -A12 '^==[0-9]+==ERROR|runtime error|check failed|SUMMARY' "$out/$t.log" | head -40 || true
  fi
  [ $rc -eq 0 ] && [ "$found" -eq 0 ] && passed_targets=$((passed_targets + 1))
done
echo "fuzz: $passed_targets passed, $failed_targets failed"
exit $failed
