#!/usr/bin/env bash
# Installs what is missing, builds the Debian packages and pki and runs every
# test: the plain build, the same suite under AddressSanitizer +
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, and
# each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
bash scripts/setup.sh

status=0
run_ctest() {
  local dir=$1; shift
  echo "== ctest in $dir $*"
  if ! ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" "$@"; then
    status=1
  fi
}

# The Debian packages, once, for the packaged consumer test (tests/packaging).
echo "== Debian packages"
if ! bash scripts/package.sh; then
  status=1
fi

bash scripts/build.sh release
run_ctest build/release

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh asan
run_ctest build/asan

# ThreadSanitizer needs a memory layout without high-entropy randomisation.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
bash scripts/build.sh tsan
echo "== ctest in build/tsan -L threads"
if ! setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure --no-tests=error -j"$jobs" -L threads; then
  status=1
fi

if [ -d fuzz ] && [ -f fuzz/CMakeLists.txt ]; then
  bash scripts/build.sh fuzz
  # Each target runs briefly over its seed corpus fuzz/corpus/<name>/.
  for target in build/fuzz/bin/*_fuzzer; do
    [ -x "$target" ] || continue
    name=$(basename "$target" _fuzzer)
    echo "== fuzz $name"
    mkdir -p "build/fuzz/corpus-$name" "fuzz/corpus/$name"
    if ! "$target" -runs=20000 -max_total_time=30 -timeout=30 "build/fuzz/corpus-$name" "fuzz/corpus/$name" >/dev/null 2>"build/fuzz/$name.log"; then
      tail -50 "build/fuzz/$name.log"
      status=1
    fi
  done
fi

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED"
else
  echo "test.sh: all suites passed"
fi
exit "$status"
