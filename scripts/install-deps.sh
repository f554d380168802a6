#!/bin/sh
# Installs what building and testing libodq needs, from Debian's packages, when missing.
set -eu
PKGS="cmake make g++ gcc pkg-config liblzma-dev liblz4-dev libgtest-dev libbenchmark-dev \
libpng-dev zlib1g-dev libteem-dev libnifti2-dev xz-utils teem-apps clang libclang-rt-14-dev valgrind \
libhdf5-dev python3 python3-numpy python3-pytest python3-dask python3-nibabel"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
