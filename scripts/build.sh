#!/usr/bin/env bash
# Configures and builds one flavour of pki into build/<flavour>.
#   scripts/build.sh release|asan|tsan|fuzz [extra cmake arguments]
# PKI_BUILD_TARGETS (space-separated) builds only those targets, e.g.
# "pkitool" for the demo; by default everything of the flavour is built.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG") ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DPKI_SANITIZE=address,undefined) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DPKI_SANITIZE=thread) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DPKI_BUILD_FUZZ=ON -DPKI_BUILD_TESTS=OFF
                 -DPKI_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DPKI_BUILD_BENCH=ON -DPKI_BUILD_TESTS=OFF) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
# ccache, when present, makes rebuilds in other checkouts of the tree cheap:
# paths are taken relative to the checkout, so its objects are shared.
if command -v ccache >/dev/null 2>&1; then
  launcher="/usr/bin/env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  args+=("-DCMAKE_C_COMPILER_LAUNCHER=$launcher" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher")
fi
cmake -S . -B "build/$flavour" -DPKI_WERROR=ON "${args[@]}" "$@" >/dev/null
target=()
[ "$flavour" = fuzz ] && target=(--target fuzzers)
# shellcheck disable=SC2206  # the list is split on purpose
[ -n "${PKI_BUILD_TARGETS:-}" ] && target=(--target ${PKI_BUILD_TARGETS})
cmake --build "build/$flavour" -j"$jobs" "${target[@]}"
