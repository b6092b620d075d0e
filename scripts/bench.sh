#!/usr/bin/env bash
# Builds the benchmarks optimised and runs each one (five repetitions, the
# aggregates only), then any bench/*_bench.sh script. Benchmarks are not part
# of the test run. The run ends with one table of every target ratio the
# benchmarks printed, as lines of the form
#   ratio: <name> = <x>x (target <= <t>x)
# each beside its target and marked met or not met.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for bench in build/bench/bin/*_bench bench/*_bench.sh; do
  [ -e "$bench" ] || continue
  echo "== $(basename "$bench")"
  case "$bench" in
    *.sh) command=(bash "$bench" "$@") ;;
    *) command=("$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@") ;;
  esac
  status=0
  "${command[@]}" 2>&1 | tee -a "$log" || status=$?
  [ "$status" -eq 0 ] || failed+=("$(basename "$bench") (exit status $status)")
done

echo
echo "== target ratios"
awk '
  # The console reporter starts lines with colour codes.
  { gsub(/\033\[[0-9;]*m/, "") }
  /^ratio: .* = [0-9.]+x \(target <= [0-9.]+x\)/ {
    line = substr($0, 8)
    split(line, sides, " = ")
    name = sides[1]
    match(line, / = [0-9.]+x/); value = substr(line, RSTART + 3, RLENGTH - 4) + 0
    match(line, /target <= [0-9.]+x/); target = substr(line, RSTART + 10, RLENGTH - 11) + 0
    rows[++n] = sprintf("%-56s %8.2fx  %8.2fx  %s", name, value, target, value <= target ? "met" : "NOT MET")
    if (value > target) missed++
  }
  END {
    if (n == 0) { print "no target ratios were printed"; exit }
    printf "%-56s %9s  %9s  %s\n", "ratio", "measured", "target", "verdict"
    for (i = 1; i <= n; i++) print rows[i]
    printf "%d of %d targets met\n", n - missed, n
  }' "$log"
for failure in "${failed[@]}"; do echo "benchmark failed: $failure"; done
[ "${#failed[@]}" -eq 0 ]
