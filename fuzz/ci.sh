#!/bin/bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each for a bounded
# time from a copy of the committed corpus (fuzz/seeds, fuzz/regressions and the hostile files
# of tests/data/hostile, which go in as hostile_<name>). Fails on any finding: a crash, a
# sanitizer report, a leak, a timeout, an allocation over the limit or a harness assertion
# (an exit of the library among them: the targets run it in return mode, where a fault is a
# failed call). Prints one summary line per target.
#
#   FUZZ_SECONDS   seconds per target (default 45 with 4 or more cores, 25 below)
#   FUZZ_JOBS      targets run side by side (default: one per core)
#
# Limits: -max_len=65536 keeps inputs small. -malloc_limit_mb=16 for the readers: a
# decoding harness reads files that declare at most 256 KiB of voxels, so the largest block a
# read may take at once is the LZMA2 decoder's 8 MiB dictionary; anything past twice that
# came from a size field the stream does not back. The round trip writes too, and the LZMA2
# encoder's match finder takes 64 MiB in one block: 128 there.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

cores=$(nproc)
if [ "$cores" -ge 4 ]; then default_seconds=45; else default_seconds=25; fi
seconds=${FUZZ_SECONDS:-$default_seconds}
jobs=${FUZZ_JOBS:-$cores}
build=build-fuzz
run=$build/fuzz-run

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DODQ_BUILD_FUZZERS=ON -DODQ_BUILD_TESTS=OFF -DODQ_BUILD_CLI=OFF -DODQ_BUILD_EXAMPLES=OFF \
  -DODQ_WERROR=ON >/dev/null
cmake --build "$build" -j"$cores"

targets=()
for t in read_odq_fuzzer read_info_fuzzer read_voxels_fuzzer read_slab_fuzzer chunk_walk_fuzzer \
  roundtrip_fuzzer; do
  if [ -x "$build/fuzz/$t" ]; then targets+=("$t"); else echo "fuzz: $t not built, skipped"; fi
done

fuzz_one() {
  local t=$1 dir=$run/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp fuzz/seeds/* "$dir/corpus/"
  for f in tests/data/hostile/*.odq; do cp "$f" "$dir/corpus/hostile_${f##*/}"; done
  cp fuzz/regressions/* "$dir/corpus/" 2>/dev/null || true
  local malloc_limit=16
  [ "$t" = roundtrip_fuzzer ] && malloc_limit=128
  local rc=0 t0
  t0=$(date +%s)
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb="$malloc_limit" -print_final_stats=1 \
      -dict=fuzz/odq.dict -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
      >"$dir/log" 2>&1 || rc=$?
  echo "$rc" >"$dir/rc"
  echo $(( $(date +%s) - t0 )) >"$dir/seconds"
}

start=$(date +%s)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  dir=$run/$t
  rc=$(cat "$dir/rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  corpus=$(ls "$dir/corpus" | wc -l)
  findings=$(ls "$dir/artifacts" | wc -l)
  echo "fuzz: $t: ${execs:-0} executions in $(cat "$dir/seconds") s, corpus $corpus inputs, $findings findings, exit $rc"
  grep '^odq_fuzz heap:' "$dir/log" | sed "s/^/fuzz: $t: /" || true
  if [ "$rc" != 0 ] || [ "$findings" != 0 ]; then
    failed=1
    echo "---- $t: the report ($dir/log)"
    grep -E 'odq_fuzz finding|ERROR: |SUMMARY: |runtime error|^ *#[0-9]+ ' "$dir/log" | head -30 || true
    for a in "$dir"/artifacts/*; do
      [ -e "$a" ] && echo "---- finding: $a (add it to fuzz/regressions/ under a telling name)"
    done
  fi
done
echo "fuzz: done in $(( $(date +%s) - start )) s of fuzzing"
exit $failed
