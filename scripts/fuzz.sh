#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs them.
#   scripts/fuzz.sh --ci                 each target for a bounded number of executions from
#                                        the seed corpus (CI); fails on any finding
#   scripts/fuzz.sh [seconds] [targets]  a long campaign (default 3600 s each, all targets),
#                                        its corpus kept in build/fuzz/corpus/<target>
# A campaign may run several libFuzzer processes on one target, sharing its corpus:
#   WORKERS=N      processes per target (default 1); they reload each other's finds
#   CPUS=LIST      CPUs to pin the processes to, one each in turn (default: the CPUs this shell
#                  may use). The emulation hands over between its host threads all the time; a
#                  process kept on one CPU avoids waking threads across CPUs.
#   FUZZ_FLAGS     libFuzzer flags (default -entropic=0: at the coverage these targets reach,
#                  the entropic schedule's bookkeeping costs more than it finds)
# Workers run under the batch scheduling policy where it can be set, so a woken emulated thread
# does not preempt the one that woke it.
# Prints, per target, the executions (summed over the workers), the coverage reached, the
# corpus size and any input that failed; exits 1 when any input failed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${JOBS:-6}" > /dev/null
bin=build/fuzz/fuzz
all=(app reader usb)
declare -A runs=()
workers=${WORKERS:-1}
read -r -a flags <<< "${FUZZ_FLAGS:--entropic=0}"
cpus=()
if [ -n "${CPUS:-}" ]; then
  IFS=, read -r -a cpus <<< "$CPUS"
elif command -v taskset > /dev/null; then
  # taskset -pc prints a list such as "0-3,8"; expanded to one CPU a word.
  for range in $(taskset -pc $$ | sed 's/.*: //' | tr ',' ' '); do
    if [[ $range == *-* ]]; then cpus+=($(seq "${range%-*}" "${range#*-}")); else cpus+=("$range"); fi
  done
fi
policy=()
if command -v chrt > /dev/null && chrt --batch 0 true 2> /dev/null; then policy=(chrt --batch 0); fi

if [ "${1:-}" = "--ci" ]; then
  seconds=50
  targets=("${all[@]}")
  runs=([app]=2000 [reader]=1000 [usb]=2000)
  workers=1
else
  seconds=${1:-3600}
  shift || true
  targets=("${@:-${all[@]}}")
  [ $# -gt 0 ] || targets=("${all[@]}")
fi

status=0
next_cpu=0
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t
  artifacts=build/fuzz/artifacts/$t
  mkdir -p "$work" "$artifacts"
  limit=()
  if [ -n "${runs[$t]:-}" ]; then limit=(-runs="${runs[$t]}"); fi
  pids=()
  for ((w = 0; w < workers; w++)); do
    pin=()
    if [ ${#cpus[@]} -gt 0 ]; then
      pin=(taskset -c "${cpus[$((next_cpu % ${#cpus[@]}))]}")
      next_cpu=$((next_cpu + 1))
    fi
    reload=()
    [ "$workers" -gt 1 ] && reload=(-reload=1)
    "${pin[@]}" "${policy[@]}" "$bin/${t}_fuzzer" "${flags[@]}" "${reload[@]}" "${limit[@]}" \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "fuzz/corpus/$t" > "build/fuzz/$t.$w.log" 2>&1 &
    pids+=($!)
  done
  # Targets run one after another; the workers of one target run together.
  failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  execs=0
  cov=0
  for ((w = 0; w < workers; w++)); do
    log=build/fuzz/$t.$w.log
    n=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo 0)
    execs=$((execs + n))
    c=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+' || echo 0)
    [ "$c" -gt "$cov" ] && cov=$c
    if grep -q 'fuzz check failed\|ERROR: \|SUMMARY: ' "$log"; then
      failed=1
      grep -E 'fuzz check failed|ERROR: |SUMMARY: ' "$log" | head -5 | sed "s|^|  worker $w: |"
    fi
  done
  echo "$t: $execs executions over $workers worker(s), cov: $cov, corpus: $(ls "$work" | wc -l) inputs"
  # libFuzzer names a failing input crash-, leak-, timeout- or oom-; slow-unit- is only the
  # slowest input so far.
  found=$(ls "$artifacts" | grep -Ev '^slow-unit-' || true)
  if [ "$failed" -ne 0 ] || [ -n "$found" ]; then
    status=1
    for f in $found; do echo "  failing input: $artifacts/$f"; done
  fi
done
exit $status
