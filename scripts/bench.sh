#!/usr/bin/env bash
# Builds the benchmarks optimised and runs each one (five repetitions, the
# aggregates only). Benchmarks are not part of the test run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
for bench in build/bench/bin/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
done
