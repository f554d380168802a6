#!/bin/sh
# The quick demo: installs what is missing, builds the odq tool, and walks through it on a
# CT-like phantom volume written with each codec. Everything it writes goes to out/demo/.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

BUILD="${ODQ_BUILD_DIR:-build}"
OUT=out/demo
# Only the tool and the library under it are built; the tests are scripts/test.sh's job
# (which turns them back on in the same build directory).
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE="${ODQ_BUILD_TYPE:-Release}" -DODQ_BUILD_TESTS=OFF \
      >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target odq_cli
ODQ="$BUILD/cli/odq"
mkdir -p "$OUT"

# Echoes each command before running it, so the output reads as a transcript.
odq() {
  echo
  echo "\$ odq $*"
  "$ODQ" "$@"
}

for codec in lzma lz4; do
  # 128 x 128 x 64 voxels of 16 bits, 2 mm apart along z, in the patient's LPS space;
  # -j 0 compresses with one worker per core.
  odq create "$OUT/ct-$codec.odq" --phantom ct --size 128 128 64 --spacing 1 1 2 --space LPS \
      --codec "$codec" -j 0
done
for codec in lzma lz4; do
  odq info "$OUT/ct-$codec.odq"
done
for codec in lzma lz4; do
  odq verify "$OUT/ct-$codec.odq"
done
odq slice "$OUT/ct-lz4.odq" --axis z --index 32 -o "$OUT/ct-slice.png"
# The first look at a volume: three slices and a projection (docs/view.png is this picture).
odq view "$OUT/ct-lz4.odq" -o "$OUT/ct-view.png"
odq stats "$OUT/ct-lz4.odq"

# The same files from Python (Debian's interpreter, which sees python3-numpy).
PY="import odq; vol = odq.read('$OUT/ct-lzma.odq'); print(vol); print('max', vol.voxels.max())
odq.write('$OUT/ct-python-lz4.odq', vol.voxels, spacing=vol.spacing, codec='lz4')
print('same voxels:', (odq.read('$OUT/ct-python-lz4.odq').voxels == vol.voxels).all())"
echo
echo "\$ python3 -c \"$PY\""
ODQ_LIBRARY="$BUILD/libodq.so" PYTHONPATH=python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c "$PY"

echo
echo "The demo's files are in $(pwd)/$OUT:"
ls -l "$OUT"
echo "ct-slice.png is the middle z slice of the phantom, ct-view.png its three slices and a"
echo "projection; the tool is $ODQ ($ODQ --help)."
