#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a while, one after the other.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 600); TARGETs by name (certfile, crl, ...),
# default all. Each target grows its own corpus in fuzz/corpus-work/<name>/,
# starting from the seeds in fuzz/corpus/<name>/; what makes a target fail
# (crash, leak, timeout, out of memory) is kept in fuzz/findings/<name>/,
# its output in build/fuzz/logs/<name>.log. Prints the number of executions
# of each target and exits 1 when any of them failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

bash scripts/setup.sh
bash scripts/build.sh fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in build/fuzz/bin/*_fuzzer; do
    [ -x "$binary" ] && targets+=("$(basename "$binary" _fuzzer)")
  done
fi
for name in "${targets[@]}"; do
  if [ ! -x "build/fuzz/bin/${name}_fuzzer" ]; then
    known=$(cd build/fuzz/bin && ls -- *_fuzzer | sed 's/_fuzzer$//' | xargs)
    echo "fuzz.sh: no fuzz target '$name'; there are: $known" >&2
    exit 2
  fi
done

# Inputs larger than the files a target reads in practice only slow it down.
max_len() {
  case $1 in
    store_file|certfile|crl) echo 16384 ;;
    ocsp_response|config) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz/logs
failed=()
summary=()
for name in "${targets[@]}"; do
  corpus=fuzz/corpus-work/$name
  findings=fuzz/findings/$name
  log=build/fuzz/logs/$name.log
  mkdir -p "$corpus" "$findings" "fuzz/corpus/$name"
  echo "== fuzz $name for ${seconds}s"
  status=0
  "build/fuzz/bin/${name}_fuzzer" -max_total_time="$seconds" -timeout=30 -max_len="$(max_len "$name")" \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(printf '%-22s %12s executions' "$name" "${runs:-?}")
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    artefact=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    line+="  FAILED (exit $status${artefact:+, input $artefact}; log $log)"
    tail -40 "$log"
  fi
  echo "$line"
  summary+=("$line")
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: ${failed[*]} failed; inputs in fuzz/findings/"
  exit 1
fi
echo "fuzz.sh: no target failed"
