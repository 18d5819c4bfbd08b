#!/usr/bin/env bash
# The whole allocation, bus and removal sweeps over the full-lifecycle script (ctest runs every
# 11th point only), and the long stress run. Prints the number of points each sweep covered.
# Usage: scripts/sweep.sh [build dir, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
exe="$build/tests/reliability/reliability_tests"
[ -x "$exe" ] || { echo "build $exe first (cmake --build --preset default)" >&2; exit 2; }
BRISVEL_SWEEP_STRIDE=1 BRISVEL_STRESS_REQUESTS=${BRISVEL_STRESS_REQUESTS:-10000} \
  "$exe" --gtest_filter='*Sweep*:Stress*' 2>&1 | grep -E 'swept|completed|FAILED|PASSED|Failure' 
