#!/bin/bash
# Installs libodq to a staging prefix and uses it from outside, as another project would:
# through the CMake package (installed, relocated, and straight from the build tree), through
# pkg-config, and by building the examples on their own. Also checks the installed layout.
# Ends with "consumer: N passed, M failed"; exits non-zero when anything failed.
# Extra arguments go to the configure step of the library (for instance -DODQ_BUILD_CLI=OFF).
# shellcheck disable=SC2317 # the steps are functions that check() calls
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
ROOT=$PWD
BUILD=$ROOT/build-consumer
PREFIX=$BUILD/stage
LOGS=$BUILD/logs
JOBS=$(nproc)
passed=0
failed=0

# check <name> <command...>: runs the command with its output in $LOGS/<name>.log.
check() {
  local name=$1
  shift
  if "$@" >"$LOGS/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name (log: $LOGS/$name.log)"
    tail -n 40 "$LOGS/$name.log" | sed 's/^/     /'
  fi
}
finish() {
  echo "consumer: $passed passed, $failed failed"
  exit $((failed != 0))
}

./scripts/install-deps.sh || exit 1
# A stale cache would keep options of an earlier run; stale files would pass the checks.
rm -rf "$PREFIX" "$BUILD/relocated" "$BUILD/use-"* "$BUILD/CMakeCache.txt"
mkdir -p "$LOGS"

# The default prefix stays at configure time: the install step alone must carry the staging
# prefix into every installed file.
build_and_install() {
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib \
        -DODQ_BUILD_TESTS=OFF -DODQ_BUILD_EXAMPLES=OFF "$@" &&
  cmake --build "$BUILD" -j "$JOBS" &&
  cmake --install "$BUILD" --prefix "$PREFIX"
}
check build-and-install build_and_install "$@"
[ "$failed" -eq 0 ] || finish

layout() {
  local lib=$PREFIX/lib
  test -f "$PREFIX/include/odq.h" &&
  test "$(readlink "$lib/libodq.so")" = libodq.so.0.1 &&
  test "$(readlink "$lib/libodq.so.0.1")" = libodq.so.0.1.0 &&
  test -f "$lib/libodq.so.0.1.0" && ! test -L "$lib/libodq.so.0.1.0" &&
  readelf -d "$lib/libodq.so.0.1.0" | grep -q 'SONAME.*\[libodq\.so\.0\.1\]' &&
  test -f "$lib/pkgconfig/libodq.pc" &&
  test -f "$lib/cmake/odq/odqConfig.cmake" &&
  test -f "$lib/cmake/odq/odqConfigVersion.cmake" &&
  test -f "$lib/cmake/odq/odqTargets.cmake" &&
  test -f "$lib/python3/dist-packages/odq/__init__.py" &&
  test -f "$lib/python3/dist-packages/odq/_install.py" &&
  ! test -e "$lib/python3/dist-packages/odq/__pycache__" &&
  { ! test -e "$BUILD/cli/odq" || test -x "$PREFIX/bin/odq"; } &&
  # Nothing installed may point back into the source or build tree.
  ! grep -rlI -e "$ROOT/include" -e "$ROOT/src" -e "$BUILD/CMakeFiles" "$PREFIX"
}
check installed-layout layout

# cmake_consumer <name> <cmake args...>: configures, builds and runs tests/consumer.
cmake_consumer() {
  local dir=$BUILD/use-$1
  shift
  cmake -S tests/consumer -B "$dir" "$@" && cmake --build "$dir" -j "$JOBS" &&
  ctest --test-dir "$dir" --output-on-failure
}
check find-package-installed cmake_consumer installed -DCMAKE_PREFIX_PATH="$PREFIX"
# The package finds itself relative to its own files, so a copied tree works too.
cp -a "$PREFIX" "$BUILD/relocated"
check find-package-relocated cmake_consumer relocated -DCMAKE_PREFIX_PATH="$BUILD/relocated"
check find-package-build-tree cmake_consumer build-tree -Dodq_DIR="$BUILD"

# The Python package, from outside the source tree and without ODQ_LIBRARY, loads the library
# of its own prefix through the path recorded at install time, and works.
python_consumer() {
  local prefix=$1
  (cd / && env -u ODQ_LIBRARY PYTHONDONTWRITEBYTECODE=1 \
     PYTHONPATH="$prefix/lib/python3/dist-packages" /usr/bin/python3 - "$prefix" "$BUILD" <<'PY'
import os, sys
import numpy as np
import odq
loaded = os.path.realpath(odq._library.lib._name)
assert loaded.startswith(os.path.realpath(sys.argv[1]) + "/"), loaded
path = os.path.join(sys.argv[2], "python-consumer.odq")
voxels = np.arange(60, dtype=np.int16).reshape(3, 4, 5)
odq.write(path, voxels, spacing=(1, 2, 3), codec="lz4")
assert (odq.read(path).voxels == voxels).all()
print("loaded", loaded)
PY
  )
}
check python-installed python_consumer "$PREFIX"
check python-relocated python_consumer "$BUILD/relocated"

pc() { PKG_CONFIG_PATH=$PREFIX/lib/pkgconfig pkg-config "$@"; }
pkg_config_consumer() {
  local version flags
  version=$(pc --modversion libodq) &&
  test "$version" = "$(sed -n 's/^#define ODQ_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' \
                        include/odq.h | paste -sd.)" &&
  # Static users get the private dependencies too.
  pc --static --libs libodq | grep -q -- '-llz4' &&
  pc --static --libs libodq | grep -q -- '-lz' &&
  pc --static --libs libodq | grep -q -- '-lstdc++' &&
  flags=$(pc --cflags --libs libodq) &&
  mkdir -p "$BUILD/use-pkg-config" || return 1
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L -DEXPECTED_VERSION="$version" \
     tests/consumer/consumer.c -o "$BUILD/use-pkg-config/consumer" $flags &&
  LD_LIBRARY_PATH=$PREFIX/lib "$BUILD/use-pkg-config/consumer"
}
check pkg-config pkg_config_consumer

# The examples build on their own against the installed package, and ctest runs them.
examples_consumer() {
  local dir=$BUILD/use-examples
  cmake -S examples -B "$dir" -DCMAKE_PREFIX_PATH="$PREFIX" && cmake --build "$dir" -j "$JOBS" &&
  ctest --test-dir "$dir" --output-on-failure
}
check examples-installed examples_consumer

# The installed tool finds the installed library through its RPATH, with no LD_LIBRARY_PATH,
# also from a copied prefix; and it is that library it loads, not the build tree's. Its man
# page and bash completion are installed beside it.
installed_cli() {
  local file=$BUILD/use-examples/example-lz4.odq
  env -u LD_LIBRARY_PATH "$PREFIX/bin/odq" --version &&
  env -u LD_LIBRARY_PATH "$BUILD/relocated/bin/odq" --version &&
  env -u LD_LIBRARY_PATH ldd "$PREFIX/bin/odq" | grep -q "libodq.*=> $PREFIX/" &&
  env -u LD_LIBRARY_PATH "$PREFIX/bin/odq" info "$file" &&
  env -u LD_LIBRARY_PATH "$PREFIX/bin/odq" verify "$file" &&
  [ -f "$PREFIX/share/man/man1/odq.1" ] &&
  [ -f "$PREFIX/share/bash-completion/completions/odq" ]
}
if [ -x "$PREFIX/bin/odq" ]; then
  check installed-cli installed_cli
fi
finish
