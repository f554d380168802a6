# odq stats, odq view and the picture options of odq slice. Sourced by run_case.sh.

PY=/usr/bin/python3

# stats of small volumes whose figures are known: every key, exact values, NaN and infinities
# left out, the same figures whatever the threads and the slab size.
case_stats() {
    $PY -c 'import sys; sys.stdout.buffer.write(bytes(range(1, 101)))' > hundred.raw
    run 0 create h.odq --raw hundred.raw --size 10 5 2 --type u8
    for env in "" "ODQ_SLAB_BYTES=1"; do
        for j in 1 4; do
            env $env "$ODQ" stats h.odq --json -j $j > j$j.json 2>err || fail "stats --json"
        done
        cmp -s j1.json j4.json || fail "stats -j 4 gave other figures ($env)"
    done
    $PY - j1.json <<'EOF' || fail "stats --json of 1..100: $(cat j1.json)"
import json, math, sys
d = json.load(open(sys.argv[1]))
c, = d["components"]
for key in ("min", "max", "mean", "std", "percentiles", "histogram"):
    assert key in c, key
assert (c["count"], c["nan"], c["min"], c["max"], c["mean"]) == (100, 0, 1, 100, 50.5), c
assert math.isclose(c["std"], math.sqrt((100 ** 2 - 1) / 12)), c["std"]  # population
p = c["percentiles"]
assert (p["1"], p["50"], p["99"]) == (1.99, 50.5, 99.01), p  # numpy's linear interpolation
h = c["histogram"]
assert len(h["edges"]) == 17 and h["edges"][0] == 1 and h["edges"][-1] == 100, h
want = [0] * 16
for v in range(1, 101):
    want[min(15, int((v - 1) / 99 * 16))] += 1
assert h["counts"] == want, h["counts"]
EOF
    run 0 stats h.odq
    has "std      28.86607 (population)"
    has "p50      50.5"
    has "[93.8125, 100]  "

    # Signed 16-bit and f32 with NaN and infinities; a wide type takes the two-pass path.
    $PY -c '
import struct, sys
sys.stdout.buffer.write(struct.pack("<8h", -300, -2, -1, 0, 1, 2, 300, 0))
sys.stdout.buffer.write(struct.pack("<8f", 1, 2, 3, float("nan"), float("inf"), -float("inf"), 4, 0.5))
sys.stdout.buffer.write(struct.pack("<8q", -5, 2**40, 7, 7, 7, 7, 7, 7))' > mixed.raw
    dd if=mixed.raw of=i16.raw bs=16 count=1 2>/dev/null
    dd if=mixed.raw of=f32.raw bs=16 skip=1 count=2 2>/dev/null
    dd if=mixed.raw of=i64.raw bs=16 skip=3 count=4 2>/dev/null
    run 0 create i16.odq --raw i16.raw --size 2 2 2 --type i16
    run 0 create f32.odq --raw f32.raw --size 2 2 2 --type f32
    run 0 create i64.odq --raw i64.raw --size 2 2 2 --type i64
    for f in i16 f32 i64; do
        ODQ_SLAB_BYTES=1 "$ODQ" stats $f.odq --json > $f.json 2>err || fail "stats $f"
    done
    $PY - <<'EOF' || fail "stats --json of i16, f32 and i64"
import json
def one(name):
    return json.load(open(name + ".json"))["components"][0]
i16, f32, i64 = one("i16"), one("f32"), one("i64")
assert (i16["min"], i16["max"], i16["mean"], i16["percentiles"]["50"]) == (-300, 300, 0, 0), i16
assert i16["percentiles_exact"] is True
assert (f32["count"], f32["nan"], f32["inf"], f32["-inf"]) == (5, 1, 1, 1), f32
assert (f32["min"], f32["max"], f32["mean"]) == (0.5, 4, 2.1), f32
assert sum(f32["histogram"]["counts"]) == 5, f32
assert abs(f32["percentiles"]["50"] - 2) <= f32["percentiles_within"], f32
# Values spread past the fine bins: min, max and mean exact, percentiles within a bin.
assert (i64["min"], i64["max"], i64["percentiles_exact"]) == (-5, 2 ** 40, False), i64
assert abs(i64["percentiles"]["50"] - 7) <= i64["percentiles_within"], i64
EOF
    # Every value NaN: counted, and no figures.
    $PY -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<2f", float("nan"), float("nan")))' > nan.raw
    run 0 create nan.odq --raw nan.raw --size 2 1 1 --type f32
    run 0 stats nan.odq --json
    has '"count":0,"nan":2,"inf":0,"-inf":0,"min":null,'
    run 0 view nan.odq -o nan.png

    # Two components: one object each.
    run 0 create two.odq --raw hundred.raw --size 5 5 2 --type u8 --components 2
    run 0 stats two.odq --json -q
    [ ! -s err ] || fail "stats -q wrote on stderr"
    $PY -c 'import json,sys; c = json.load(open("out"))["components"]
assert [(x["component"], x["min"], x["max"]) for x in c] == [(0, 1, 99), (1, 2, 100)], c' ||
        fail "stats of two components: $(cat out)"
}

# 64-bit integers past 2^53 and float64 near the ends of its range: min and max exact,
# mean and std against exact arithmetic, percentiles against numpy in long double and, for
# integers, against the exact interpolation (equal when exact, else within
# percentiles_within; never outside min to max; the same text as the text output), every
# edge a number and every value in its bar.
case_stats_extremes() {
    while read -r name type values; do
        # shellcheck disable=SC2086
        $PY -c 'import struct, sys
t = {"u8": "B", "u16": "H", "i64": "q", "u64": "Q", "f32": "f", "f64": "d"}[sys.argv[1]]
v = [float(x) if t in "fd" else int(x) for x in sys.argv[2:]]
sys.stdout.buffer.write(struct.pack("<%d%s" % (len(v), t), *v))' "$type" $values > $name.raw
        # shellcheck disable=SC2086
        run 0 create $name.odq --raw $name.raw --size $(echo $values | wc -w) 1 1 --type $type
        ODQ_SLAB_BYTES=8 "$ODQ" stats $name.odq --json -j 3 > $name.json 2>err ||
            fail "stats $name"
        ODQ_SLAB_BYTES=8 "$ODQ" stats $name.odq -j 3 > $name.txt 2>err || fail "stats $name"
        # shellcheck disable=SC2086
        $PY - $name.json $name.txt $type $values <<'EOF' || fail "stats $name: $(cat $name.json)"
import json, math, re, sys
from decimal import Decimal, getcontext
from fractions import Fraction
import numpy as np
getcontext().prec = 60
text = open(sys.argv[1]).read()
floats = sys.argv[3] in ("f32", "f64")
# Integers' edges and percentiles have exact decimals, which a float would round.
c, = json.loads(text, parse_float=float if floats else Decimal)["components"]
v = [float(x) if floats else int(x) for x in sys.argv[4:]]
assert (c["min"], c["max"]) == (min(v), max(v)), c  # JSON integers are exact
mean = sum(Fraction(x) for x in v) / len(v)
var = sum((Fraction(x) - mean) ** 2 for x in v) / len(v)
std = float((Decimal(var.numerator) / Decimal(var.denominator)).sqrt())
span = Fraction(max(v)) - Fraction(min(v))
near = float(span / 10**15)  # what doubles can say of deviations across the span
assert math.isclose(c["mean"], float(mean), rel_tol=1e-12, abs_tol=near), (c["mean"], mean)
assert math.isclose(c["std"], std, rel_tol=1e-12, abs_tol=near), (c["std"], std)
assert c["percentiles_exact"] == (span == 0 or (span < 2**18 and not floats)), c
ref = np.percentile(np.array(v, dtype=np.longdouble), [1, 50, 99])
for key, want in zip(("1", "50", "99"), ref):
    got, slack = c["percentiles"][key], c["percentiles_within"]
    want = Fraction(*want.as_integer_ratio())
    assert abs(Fraction(got) - want) <= slack + abs(want) * 2**-52, (key, got, want, slack)
if not floats:
    # Exactly, as numpy's linear method says in rationals: JSON and text give the digits.
    raw = dict(re.findall(r'"(1|50|99)":(-?[0-9.]+)', text.split('"percentiles":')[1]))
    shown = dict(re.findall(r"^  p(1|50|99) +(\S+)", open(sys.argv[2]).read(), re.M))
    s = sorted(v)
    for p in (1, 50, 99):
        h = Fraction((len(s) - 1) * p, 100)
        k = math.floor(h)
        exact = s[k] + (s[min(k + 1, len(s) - 1)] - s[k]) * (h - k)
        got = Fraction(Decimal(raw[str(p)]))
        assert shown[str(p)] == raw[str(p)], (p, shown, raw)
        assert min(v) <= got <= max(v), (p, got)
        assert abs(got - exact) <= c["percentiles_within"], (p, raw[str(p)], exact)
        assert got == exact or not c["percentiles_exact"], (p, raw[str(p)], exact)
h = c["histogram"]
assert None not in h["edges"] and h["edges"] == sorted(h["edges"]), h
assert (h["edges"][0], h["edges"][-1]) == (min(v), max(v)), h
bars = [0] * len(h["counts"])
for x in v:
    at = int((Fraction(x) - Fraction(min(v))) * len(bars) / span) if span else 0
    bars[min(len(bars) - 1, at)] += 1
assert h["counts"] == bars, (h["counts"], bars)
EOF
    done <<'TABLE'
near i64 4611686018427387904 4611686018427387905 4611686018427387907
ends i64 -9223372036854775808 9223372036854775807 -1 0
top u64 18446744073709551615
wide u64 0 18446744073709551615 5 9223372036854775808
pair u64 18446744073709551613 18446744073709551615
pair62 i64 4611686018427387905 4611686018427387907
low i64 -9223372036854775808 -9223372036854775806
twelve u64 18446744073709551609 18446744073709551609 18446744073709551609 18446744073709551611 18446744073709551611 18446744073709551611 18446744073709551613 18446744073709551613 18446744073709551613 18446744073709551615 18446744073709551615 18446744073709551615
binned u64 9223372036854775808 9223372036854775809 9223372036854775900 9223372036855038000
bytes u8 0 3 7 255 200
words u16 65535 1 65534 3
reals f32 0.5 -2.25 1024 3
edge f64 -1e308 1e308 0 5e307
high f64 1e308 1e308 1e308 1e308
TABLE
    run 0 stats top.odq
    has "min      18446744073709551615"
    has "p50      18446744073709551615"
    run 0 stats edge.odq
    ! grep -v "left out" out | grep -qiE "nan|inf" || fail "stats of float64's ends: $(cat out)"
    # A window as wide as float64's range: the greys of the values, no NaN cast to a byte.
    run 0 slice edge.odq --axis z --index 0 -o e.png
    has "window -1e+308 to 1e+308" err
    "$CHECK" png e.png pix.raw > /dev/null || fail "libpng cannot read the slice"
    [ "$(od -An -tu1 pix.raw | tr -s ' ')" = " 0 255 128 191" ] ||
        fail "greys of -1e308 1e308 0 5e307: $(od -An -tu1 pix.raw)"
    run 0 view edge.odq -o e.png
    hasnt "inf" err
}

# The display convention: one bright voxel (x 3, y 0, z 0) of a 4 x 4 x 2 volume lands where
# the orientation fields say, with the window putting it at 255 and all else at 0.
case_slice_orientation() {
    $PY -c 'import sys; v = bytearray(32); v[3] = 200; sys.stdout.buffer.write(v)' > dot.raw
    while read -r axis index row col fields; do
        # shellcheck disable=SC2086
        run 0 create d.odq --raw dot.raw --size 4 4 2 --type u8 $fields
        run 0 slice d.odq --axis "$axis" --index "$index" --window 0 200 -o d.png
        "$CHECK" png d.png pix.raw > png || fail "libpng cannot read the slice"
        got=$($PY -c 'import sys; d = open("pix.raw", "rb").read(); w = int(sys.argv[1])
i = d.index(255); print(i // w, i % w, d.count(255))' "$(cut -d' ' -f1 png)")
        [ "$got" = "$row $col 1" ] || fail "$axis slice with '$fields': bright pixel at $got, expected $row $col"
    done <<'TABLE'
z 0 0 3
y 0 0 3
z 0 0 0 --direction -1 0 0 0 1 0 0 0 1
z 0 0 3 --space LPS
y 0 1 3 --space LPS
x 3 1 0 --space LPS
z 0 3 0 --space RAS
z 0 3 0 --space LPS --direction 0 1 0 1 0 0 0 0 1
TABLE
}

# Aspect, --scale, the size cap, --percentile and the .png rule of slice; x and y slices read
# slab by slab equal the voxels of the whole volume.
case_slice_picture() {
    run 0 create a.odq --phantom ct --size 20 16 8 --spacing 1 1 2.5
    while read -r axis index scale w h; do
        run 0 slice a.odq --axis "$axis" --index "$index" --scale "$scale" -o a.png
        "$CHECK" png a.png > png || fail "libpng cannot read the $axis slice"
        has "$w $h 8 0" png
    done <<'TABLE'
z 4 1 20 16
y 8 1 20 20
x 10 1 16 20
y 8 2 40 40
x 10 0.5 8 10
TABLE
    run 2 slice a.odq --axis z --index 0 --scale 1000 -o a.png
    has "--scale: the slice would be 20000 x 16000 pixels, more than 16384 on a side" err
    # The cap from the true size, past the sides a picture can hold: refused with that size,
    # and shrunk at once (a 329-byte line 1e36 units long once took minutes).
    head -c 10000 /dev/zero > tall.raw
    run 0 create tall.odq --raw tall.raw --size 100 100 1 --type u8 --spacing 1 1000 1
    head -c 1048576 /dev/zero | "$ODQ" create line.odq --raw - --size 1048576 1 1 --type u8 \
        --spacing 1e30 1e-30 1e-30 -q || fail "cannot write the line"
    while IFS='|' read -r cmd args size; do
        # shellcheck disable=SC2086
        run 2 $cmd tall.odq $args --scale 2 -o t.png
        has "would be $size pixels, more than 16384" err
        # shellcheck disable=SC2086
        timeout 60 "$ODQ" $cmd line.odq $args -o l.png 2> err || fail "$cmd of the line: $?"
        "$CHECK" png l.png > png || fail "libpng cannot read the line's picture"
        has "16384 1 8 0" png
    done <<'TABLE'
slice|--axis z --index 0|200 x 200000
view||200612 x 200000
TABLE
    for cmd in "slice a.odq --axis z --index 0" "view a.odq"; do
        # shellcheck disable=SC2086
        run 2 $cmd -o a.jpg
        has "OUT must end in .png, got 'a.jpg'" err
        [ ! -e a.jpg ] || fail "$cmd wrote a.jpg"
    done
    run 2 slice a.odq --axis z --index 0 -o a.png --percentile 5 1
    has "--percentile: expected 0 <= LO < HI <= 100" err

    $PY -c 'import sys; sys.stdout.buffer.write(bytes(range(1, 101)))' > hundred.raw
    run 0 create h.odq --raw hundred.raw --size 10 10 1 --type u8
    run 0 slice h.odq --axis z --index 0 --percentile 1 99 -o h.png
    has "window 1.99 to 99.01" err

    "$CHECK" ramp r.raw 20 16 8 || fail "cannot write the ramp"
    run 0 create r.odq --raw r.raw --size 20 16 8 --type u8
    while read -r axis index; do
        run 0 slice r.odq --axis "$axis" --index "$index" --window 0 255 -o whole.png
        ODQ_SLAB_BYTES=1 "$ODQ" slice r.odq --axis "$axis" --index "$index" --window 0 255 \
            -o slabs.png -j 1 2>err || fail "slab-wise $axis slice"
        cmp -s whole.png slabs.png || fail "$axis slice $index: slab by slab differs"
        "$CHECK" png slabs.png pix.raw > /dev/null || fail "libpng cannot read the slice"
        $PY - "$axis" "$index" <<'EOF' || fail "$axis slice $index: not the voxels"
import sys
axis, i = sys.argv[1], int(sys.argv[2])
v = open("r.raw", "rb").read()
at = lambda x, y, z: v[(z * 16 + y) * 20 + x]
want = bytes(at(x, i, z) for z in range(8) for x in range(20)) if axis == "y" else \
       bytes(at(i, y, z) for z in range(8) for y in range(16))
assert open("pix.raw", "rb").read() == want
EOF
    done <<'TABLE'
y 5
x 19
TABLE
}

# A 41 KB file declaring 16384 x 16384 x 1: any slice needs about the slab (256 MiB), not GBs.
case_slice_memory() {
    if nm "$ODQ" 2>/dev/null | grep -q __asan_init; then
        echo "an ASan build reserves far more address space: skipped"
        exit 77
    fi
    head -c 268435456 /dev/zero | "$ODQ" create big.odq --raw - --size 16384 16384 1 --type u8 \
        -q || fail "cannot write the volume"
    for axis in z y; do
        (ulimit -v 600000 && "$ODQ" slice big.odq --axis $axis --index 0 -o s.png -j 1) 2>err ||
            fail "the $axis slice did not fit in 600000 KB"
    done
    (ulimit -v 600000 && "$ODQ" view big.odq -o v.png -j 1) 2>err || fail "view did not fit"
    "$CHECK" png v.png > png || fail "libpng cannot read the view"
    has "16384 4093 8 0" png  # shrunk to 16384 pixels on a side
}

# view: the layout for anisotropic voxels, --scale, --at, the window (the volume's
# percentiles, as stats gives them), labels, and the orientation of every panel.
case_view() {
    run 0 create a.odq --phantom ct --size 20 16 8 --spacing 1 1 2.5
    # Axial 20 x 16, coronal 20 x 20, sagittal 16 x 20, projection 20 x 16, 4-pixel gaps.
    while read -r scale w h; do
        run 0 view a.odq --scale "$scale" -o v.png
        "$CHECK" png v.png > png || fail "libpng cannot read the view"
        has "$w $h 8 0 0 255" png
    done <<'TABLE'
1 88 20
2 164 40
TABLE
    run 0 stats a.odq --json
    $PY -c 'import json; p = json.load(open("out"))["components"][0]["percentiles"]
print("%.9g to %.9g" % (p["1"], p["99"]))' > window || fail "stats --json"
    run 0 view a.odq -o v.png
    has "through 10 8 4 (window $(cat window))" err
    run 0 view a.odq -o v.png --at 0 15 7 --window 0 65535
    has "through 0 15 7 (window 0 to 65535)" err
    run 2 view a.odq -o v.png --at 0 16 0
    has "--at: Y 16 is outside 0 to 15" err
    run 2 view a.odq -o v.png --scale 250
    has "--scale: the picture would be" err

    # RAS: every panel puts voxel (0, 0, 0) at its bottom right; labels at the top left.
    $PY -c 'import sys; v = bytearray(512); v[0] = 200; sys.stdout.buffer.write(v)' > dot.raw
    run 0 create d.odq --raw dot.raw --size 8 8 8 --type u8 --space RAS
    run 0 view d.odq --at 0 0 0 --window 0 200 --scale 4 -o d.png
    "$CHECK" png d.png pix.raw > png || fail "libpng cannot read the view"
    has "140 32 8 0 0 255" png
    $PY - <<'EOF' || fail "RAS view: voxel 0 not at the bottom right of every panel"
d = open("pix.raw", "rb").read()
px = lambda r, c: d[r * 140 + c]
for x0 in (0, 36, 72, 108):
    assert px(31, x0 + 31) == 255 and px(28, x0 + 28) == 255, x0
    assert px(31, x0) == 0 and px(0, x0 + 31) == 0, x0
    assert 255 in d[140 * 2 + x0 + 2:140 * 2 + x0 + 30], x0  # a label
EOF
}
