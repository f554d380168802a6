#!/bin/sh
# Installs what is missing, builds libodq with its tests and runs every test.
# Extra arguments go to CMake's configure step (for instance -DODQ_WERROR=ON).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD="${ODQ_BUILD_DIR:-build}"
cmake -S . -B "$BUILD" -DODQ_BUILD_TESTS=ON "$@" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
