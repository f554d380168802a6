#!/bin/bash
# Runs every test executable of a plain Debug build (no sanitizers) under valgrind memcheck
# and fails on any invalid access, use of uninitialised memory or definite/indirect leak.
# Death tests are left out: they end the process on purpose, with its buffers still held.
# Each GoogleTest executable is cut into one shard per core, since valgrind runs a process on
# one core at a time.
#
#   scripts/valgrind.sh           the whole suite (what CI runs)
#   scripts/valgrind.sh --quick   fewer random round trips and no multi-segment codec runs
#
#   ODQ_VALGRIND_BUILD_DIR  build directory (default build-valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."

property_cases=40
filter='-*DeathTest*:*Death*'
case "${1:-}" in
  --quick)
    property_cases=10
    filter="$filter:LzmaSegments.*:LzmaThreads.*:*Lz4Stitching*:*SlabSegments*"
    ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

./scripts/install-deps.sh
build=${ODQ_VALGRIND_BUILD_DIR:-build-valgrind}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DODQ_BUILD_TESTS=ON -DODQ_SANITIZE=OFF \
  -DODQ_BUILD_FUZZERS=OFF -DODQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Under valgrind LZMA2 encoding is some fifty times slower: fewer random round trips.
export ODQ_PROPERTY_CASES=$property_cases

logs=$build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

shards=$(nproc)
run_one() {  # executable, shard index (or - for a plain executable)
  local exe=$1 shard=$2 name log
  name=$(basename "$exe")
  log=$logs/$name.$shard.log
  local env=() args=()
  if [ "$shard" != - ]; then
    env=(GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$shard")
    args=(--gtest_filter="$filter")
  fi
  if env "${env[@]}" valgrind -q --error-exitcode=1 --leak-check=full \
       --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
       "$exe" "${args[@]}" >"$log" 2>&1; then
    echo ok >"$log.status"
  else
    echo failed >"$log.status"
  fi
}

start=$(date +%s)
executables=()
while IFS= read -r exe; do executables+=("$exe"); done \
  < <(find "$build/tests" -type f -executable -name '*_test' | sort)
for exe in "${executables[@]}"; do
  # GoogleTest executables take a filter and shards; the C header check takes nothing.
  if grep -q -- --gtest_filter "$exe"; then
    parts=$(seq 0 $((shards - 1)))
  else
    parts=-
  fi
  for shard in $parts; do
    while [ "$(jobs -rp | wc -l)" -ge "$shards" ]; do wait -n || true; done
    run_one "$exe" "$shard" &
  done
done
wait

failed=()
for exe in "${executables[@]}"; do
  name=$(basename "$exe")
  if grep -q failed "$logs/$name".*.status; then
    failed+=("$name")
    echo "valgrind: $name: FAILED"
    for log in "$logs/$name".*.log; do
      grep -q failed "$log.status" || continue
      echo "---- $log"
      grep -E '^==[0-9]+==|FAILED|Failure' "$log" | head -40 || true
    done
  else
    echo "valgrind: $name: clean"
  fi
done
echo "valgrind: ${#executables[@]} executables in $(( $(date +%s) - start )) s on $shards cores," \
  "${#failed[@]} failed${failed:+: ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
