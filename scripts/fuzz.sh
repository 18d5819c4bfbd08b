#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs them.
#   scripts/fuzz.sh --ci                 each target for a bounded number of executions from
#                                        the seed corpus (CI); fails on any finding
#   scripts/fuzz.sh [seconds] [targets]  a long campaign (default 3600 s each, all targets),
#                                        its corpus kept in build/fuzz/corpus/<target>
# Prints, per target, the executions, the coverage reached and any input that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${JOBS:-6}" > /dev/null
bin=build/fuzz/fuzz
all=(app reader usb)

if [ "${1:-}" = "--ci" ]; then
  seconds=50
  targets=("${all[@]}")
  declare -A runs=([app]=2000 [reader]=1000 [usb]=2000)
else
  seconds=${1:-3600}
  shift || true
  targets=("${@:-${all[@]}}")
  [ $# -gt 0 ] || targets=("${all[@]}")
fi

status=0
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t
  artifacts=build/fuzz/artifacts/$t
  mkdir -p "$work" "$artifacts"
  log=build/fuzz/$t.log
  limit=()
  if [ -n "${runs[$t]:-}" ]; then limit=(-runs="${runs[$t]}"); fi
  set +e
  "$bin/${t}_fuzzer" "${limit[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" > "$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 || true)
  echo "$t: $execs executions, ${cov:-cov: ?}, exit $rc"
  if [ $rc -ne 0 ]; then
    status=1
    grep -E 'fuzz check failed|ERROR|SUMMARY' "$log" | head -5 || true
    ls "$artifacts" | sed "s|^|  failing input: $artifacts/|"
  fi
done
exit $status
