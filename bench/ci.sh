#!/bin/sh
# CI smoke pass of the benchmarks: builds odq_bench and odq_compare in Release and runs every
# step once at 64^3 with both codecs, plus the thread-count writes and reads at 256^3 and the
# slab reads (CT at 64^3, labels at 256^3 across segments), then the comparison with HDF5 and
# NRRD on every volume at 64^3. It fails when a step fails, a decoded volume differs from its
# source or a slab from the whole read; the timings are printed, not judged.
set -eu
cd "$(dirname "$0")/.."
BUILD=${ODQ_BENCH_BUILD_DIR:-build-bench-ci}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DODQ_BUILD_BENCH=ON -DODQ_WERROR=ON \
  -DODQ_BUILD_TESTS=OFF -DODQ_BUILD_CLI=OFF -DODQ_BUILD_EXAMPLES=OFF >/dev/null
# odq_compare is a target only when HDF5 and teem were found; scripts/install-deps.sh
# installs both, so its absence fails the pass.
cmake --build "$BUILD" --target odq_bench odq_compare -j "$(nproc)" >/dev/null
"$BUILD/bench/odq_bench" --smoke
"$BUILD/bench/odq_compare" --smoke
