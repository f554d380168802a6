# create, convert, extract and diff: outputs that appear whole or not at all, standard input
# and output, strict voxel sizes, recompression and comparison. Sourced by run_case.sh.

# listing: the folder's files, hidden ones too, but for run's own out and err.
listing() { ls -A | grep -v -x -e out -e err | sort; }

# A failed create or convert leaves an existing target as it was, and no temporary file
# (cases_foundation.sh covers signals and the other formats).
case_atomic_output() {
    run 0 create old.odq --phantom labels --size 8 8 4 --text 0x0D01=old
    run 0 create src.odq --phantom ct --size 16 12 8
    # One byte of the compressed voxels flipped: the header reads, the voxels do not.
    cp src.odq bad.odq
    printf '\377' | dd of=bad.odq bs=1 seek=100 conv=notrunc 2>/dev/null
    # A detached header's data file lands first: a failure must not have touched it either.
    cp old.odq old.nhdr
    cp old.odq old.raw
    cp old.odq keep.odq
    before=$(listing)
    for target in old.odq old.nhdr; do
        run 1 convert bad.odq $target
        has "CRC failed" err
        cmp -s keep.odq $target || fail "a failed convert changed $target"
    done
    cmp -s keep.odq old.raw || fail "a failed convert to .nhdr changed the old data file"
    # Refused for its size before a voxel is made or read: 2 GiB of u16 is past one LZ4 block.
    run 2 create old.odq --phantom ct --size 1024 1024 1024 --codec lz4
    has "--codec: the voxels take 2147483648 bytes, over the 2113929216 bytes of one LZ4 block" err
    run 2 create old.odq --raw keep.odq --size 1024 1024 1024 --type u16 --codec lz4
    has "one LZ4 block" err
    # Inputs refused after the output was named.
    run 1 create old.odq --raw keep.odq --size 4 4 4 --type u8
    has "raw file keep.odq is" err
    printf '1 1\n' > few.txt
    run 1 create old.odq --phantom labels --size 4 4 4 --rectilinear few.txt
    rm few.txt
    [ "$(listing)" = "$before" ] || fail "files left behind: $(listing)"
    cmp -s keep.odq old.odq || fail "a failed create changed the target"
    # A detached header and its data, both new, both whole.
    run 0 convert src.odq new.nhdr
    has "data file: ./new.raw" new.nhdr
    command -v teem-unu >/dev/null 2>&1 || return 0
    teem-unu diff new.nhdr "$(run 0 convert src.odq att.nrrd; echo att.nrrd)" > d 2>&1 ||
        { cat d >&2; fail "unu cannot read new.nhdr"; }
    grep -q "are the same" d || { cat d >&2; fail "new.nhdr: other values"; }
}

# An output that is one of the inputs is refused, whatever name it goes by, before any work
# (cases_foundation.sh covers convert).
case_output_names_input() {
    run 0 create a.odq --phantom labels --size 4 4 2
    cp a.odq keep.odq
    ln a.odq hard.odq
    head -c 32 /dev/zero > v.raw
    printf '1 1 1 1 1 1 1 1 1 1\n' > s.txt
    while IFS='|' read -r args; do
        # shellcheck disable=SC2086
        run 1 $args
        has "is also an input: give another output name" err
    done <<'TABLE'
convert a.odq hard.odq --codec lz4
extract a.odq -o a.odq
extract hard.odq -o ./a.odq --z 0:1
create v.raw --raw v.raw --size 4 4 2 --type u8
create s.txt --phantom labels --size 4 4 2 --rectilinear s.txt
create ./new.odq --raw new.odq --size 4 4 2 --type u8
TABLE
    cmp -s a.odq keep.odq || fail "a refused output changed its input"
    [ "$(wc -c < v.raw)" -eq 32 ] || fail "a refused create changed its raw input"
}

# --rectilinear: exactly X + Y + Z finite positive float32 numbers, read with a bound.
case_rectilinear_strict() {
    while IFS='|' read -r text message; do
        printf '%b' "$text" > s.txt
        run 1 create r.odq --phantom labels --size 4 3 2 --rectilinear s.txt
        has "s.txt$message" err
        lines 1 err
        [ ! -e r.odq ] || fail "refused sizes '$text' still produced an output"
    done <<'TABLE'
1 1 1 1\n1 \0\0\0 1\n1 1|: number 6 (y size 2 of 3) '\x00\x00\x00' is not a number
\0\0\0\0\0\0\0\0\0|: number 1 (x size 1 of 4) '\x00\x00\x00\x00\x00\x00\x00\x00\x00' is not a number
1 1 1 1 1 1 1 1 0|: number 9 (z size 2 of 2) '0' is no voxel size (finite and above 0 as float32)
-1 1 1 1 1 1 1 1 1|: number 1 (x size 1 of 4) '-1' is no voxel size
1 1 1 1 1e39 1 1 1 1|: number 5 (y size 1 of 3) '1e39' is no voxel size
1 1 1 1 1 1 1 1e-50 1|: number 8 (z size 1 of 2) '1e-50' is no voxel size
1 1 nan 1 1 1 1 1 1|: number 3 (x size 3 of 4) 'nan' is no voxel size
1 1 1 1 1 1 1 1 1mm|: number 9 (z size 2 of 2) '1mm' is not a number
1 2 3| holds 3 voxel sizes, the grid needs 9 (X + Y + Z = 4 + 3 + 2)
1 1 1 1 1 1 1 1 1 1| holds 10 voxel sizes, the grid needs 9
TABLE
    # Never read forever: /dev/zero is no regular file, and on standard input it is cut short.
    run 1 create r.odq --phantom labels --size 4 3 2 --rectilinear /dev/zero
    has "/dev/zero: not a regular file" err
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" timeout 60 "$ODQ" create r.odq \
        --phantom labels --size 4 3 2 --rectilinear - < /dev/zero > out 2> err
    [ $? -eq 1 ] || fail "--rectilinear - < /dev/zero: status $?"
    has "standard input is larger than the 4672 bytes that 9 voxel sizes (X + Y + Z) take" err
    # From a pipe, and with a generous layout (tabs, CR LF, no final newline).
    printf '0.5 1 1.5 2 1 1 1 3 0.25\n' > plain.txt
    run 0 create want.odq --phantom labels --size 4 3 2 --rectilinear plain.txt
    mkfifo pipe
    printf '0.5\t1 1.5  2\r\n1e0 1 1\n\n3 2.5e-1' > pipe &
    run 0 create r.odq --phantom labels --size 4 3 2 --rectilinear - < pipe
    wait
    cmp -s want.odq r.odq || fail "--rectilinear - from a pipe read other sizes"
    printf '1 1 1 1 1 1 1 1 1' > s.txt
    run 2 create r.odq --raw - --size 4 3 2 --type u8 --rectilinear -
    has "--rectilinear: standard input already holds the --raw voxels" err
}

# "-" for standard input and output.
case_stdio() {
    run 0 create src.odq --phantom ct --size 16 12 4 --text 0x0D01=x
    run 0 extract src.odq -o src.raw
    # create --raw - from a pipe, exactly as many bytes as the volume needs.
    mkfifo pipe
    cat src.raw > pipe &
    run 0 create p.odq --raw - --size 16 12 4 --type u16 --text 0x0D01=x < pipe
    wait
    cmp -s src.odq p.odq || fail "create --raw - made another file than create --raw FILE"
    head -c 1535 src.raw > pipe &
    run 1 create p.odq --raw - --size 16 12 4 --type u16 < pipe
    wait
    has "standard input holds 1535 bytes, the volume needs 1536" err
    cat src.raw src.raw > pipe &
    run 1 create p.odq --raw - --size 16 12 4 --type u16 < pipe
    wait
    has "standard input holds more than the 1536 bytes the volume needs" err
    # extract -o - to a pipe and to a file are the same bytes; so are slabs.
    "$ODQ" extract src.odq -o - 2> err | cat > piped.raw
    cmp -s src.raw piped.raw || fail "extract -o - through a pipe differs from -o FILE"
    has "extracted 1.5 KiB in" err
    has "to standard output" err
    "$ODQ" extract src.odq --z 1:3 -o - -q 2> err | cat > slab.raw
    [ ! -s err ] || fail "-q still wrote on stderr"
    [ "$(wc -c < slab.raw)" -eq 768 ] || fail "extract --z 1:3 -o - size"
    # A .odq on standard output, then read back from a pipe.
    run 0 create - --phantom ct --size 16 12 4 --text 0x0D01=x
    cmp -s src.odq out || fail "create - differs from create FILE"
    has "to standard output" err
    run 0 convert src.odq - --to odq --codec lz4
    mv out lz4.odq
    cat lz4.odq > pipe &
    run 0 extract - -o back.raw < pipe
    wait
    cmp -s src.raw back.raw || fail "a .odq read from a pipe gave other voxels"
    cat lz4.odq > pipe &
    run 0 convert - - --to nrrd < pipe
    wait
    mv out piped.nrrd
    run 0 convert src.odq file.nrrd
    cmp -s piped.nrrd file.nrrd || fail "convert - - --to nrrd differs from convert FILE.nrrd"
    run 0 convert src.odq - --to nii.gz
    gzip -dc < out > piped.nii || fail "convert - --to nii.gz did not write gzip"
    run 0 convert src.odq file.nii
    cmp -s piped.nii file.nii || fail "convert - --to nii.gz differs from convert FILE.nii"
    while IFS='|' read -r pattern args; do
        # shellcheck disable=SC2086
        run 2 $args
        has "$pattern" err
    done <<'TABLE'
--to: missing; OUT '-' needs a format|convert src.odq -
--to: a detached header (nhdr) is two files|convert src.odq - --to nhdr
--to: unknown format 'png' (odq, nrrd, nhdr, nii, nii.gz, vti, vtr)|convert src.odq - --to png
--to: 'nrrd' disagrees with OUT's extension '.vti'|convert src.odq x.vti --to nrrd
B: standard input is already A|diff - -
TABLE
}

# .odq to .odq with another codec: every field and voxel kept, the bytes the same once back.
case_recompress() {
    run 0 create a.odq --phantom ct --size 40 30 20 --spacing 0.5 0.75 2 --origin 1 2 3 \
        --unit mm --extra 7 --direction 0 1 0 -1 0 0 0 0 1 --text 0x0D01=first \
        --text 0x0D7f= --text "0x0DE9=k:=v"
    run 0 convert a.odq b.odq --codec lz4 -j 2
    run 0 info b.odq
    has "compression    lz4 (code 1)"
    run 0 diff a.odq b.odq
    has "0 voxels differ (of 24000)"
    run 0 convert b.odq c.odq --codec lzma
    cmp -s a.odq c.odq || fail "lzma -> lz4 -> lzma did not give the same file back"
    # A rectilinear grid, and malformed text fields: copied as they are.
    printf '1 2 3 4\n1 1 1\n5 6\n' > s.txt
    run 0 create r.odq --phantom labels --size 4 3 2 --rectilinear s.txt
    run 0 convert r.odq r4.odq --codec lz4
    run 0 diff r.odq r4.odq
    "$CHECK" segmented m.odq "0de1=RSA" "0de0=1 0" "0d05=a" || fail "cannot write the fixture"
    run 0 convert m.odq m4.odq --codec lz4
    run 0 diff m.odq m4.odq
    # A repeated code: the library writes each once, so no copy is the file as it is.
    "$CHECK" segmented m.odq "0de1=RAS" "0d01=a" "0de1=LPS" || fail "cannot write the fixture"
    rm m4.odq
    run 1 convert m.odq m4.odq
    has "text field 0x0de1 repeats, and a written .odq file holds one field for each code" err
    [ ! -e m4.odq ] || fail "a file with a repeated code was recompressed"
    # A file without a grid cannot be written again as it is.
    at=$(grep -abo GRID a.odq | head -1 | cut -d: -f1)
    cp a.odq ng.odq
    printf X | dd of=ng.odq bs=1 seek="$at" conv=notrunc 2>/dev/null
    run 1 convert ng.odq ng4.odq --codec lz4
    has "the file has no grid" err
    [ ! -e ng4.odq ] || fail "a refused recompression still wrote"
}

case_diff() {
    "$CHECK" ramp r.raw 8 6 4 || fail "cannot write the ramp"
    run 0 create a.odq --raw r.raw --size 8 6 4 --type u8 --text 0x0D01=x
    # One voxel changed: (5, 3, 2) is byte 5 + 3 * 8 + 2 * 48, and holds 5 + 3 * 3 + 7 * 2.
    cp r.raw m.raw
    printf '\377' | dd of=m.raw bs=1 seek=125 conv=notrunc 2>/dev/null
    was=28
    run 0 create m.odq --raw m.raw --size 8 6 4 --type u8 --text 0x0D01=x --codec lz4
    run 0 diff a.odq a.odq
    lines 1 out
    has "0 voxels differ (of 192)"
    run 1 diff a.odq m.odq
    has "5 3 2: $was vs 255"
    has "1 voxel differs (of 192)"
    lines 2 out
    run 0 diff a.odq m.odq --tolerance=255
    has "largest difference $((255 - was))"
    run 1 diff a.odq m.odq --tolerance $((254 - was))
    run 1 diff a.odq m.odq -q
    [ ! -s out ] || fail "diff -q printed"
    # The description, field by field; text fields by code, so that one more field is one
    # line whatever its place.
    while IFS='|' read -r line args; do
        # shellcheck disable=SC2086
        run 0 create b.odq --raw r.raw $args
        run 1 diff a.odq b.odq
        has "$line"
        lines 2 out
    done <<'TABLE'
text 0x0d01: "x" vs "y"|--size 8 6 4 --type u8 --text 0x0D01=y
text 0x0d02: (none) vs "z"|--size 8 6 4 --type u8 --text 0x0D01=x --text 0x0D02=z
text 0x0d00: (none) vs "w"|--size 8 6 4 --type u8 --text 0x0D00=w --text 0x0D01=x
text 0x0d01: "x" vs (none)|--size 8 6 4 --type u8
voxel size: 1 1 1 vs 1 0.5 1|--size 8 6 4 --type u8 --text 0x0D01=x --spacing 1 0.5 1
origin: 0 0 0 vs 0 -2.5 0|--size 8 6 4 --type u8 --text 0x0D01=x --origin 0 -2.5 0
unit: 0 vs 2|--size 8 6 4 --type u8 --text 0x0D01=x --unit mm
extra: 0 vs 3|--size 8 6 4 --type u8 --text 0x0D01=x --extra 3
primitive: 0x0103 (u8) vs 0x0113 (i8)|--size 8 6 4 --primitive 0x0113 --text 0x0D01=x
resolution: 8 x 6 x 4 vs 8 x 12 x 2|--size 8 12 2 --type u8 --text 0x0D01=x
TABLE
    has "voxels not compared: the resolution or the primitive differs"
    printf '1 1 1 1 1 1 1 1\n1 1 1 1 1 1\n1 1 1 1\n' > s.txt
    run 0 create b.odq --raw r.raw --size 8 6 4 --type u8 --text 0x0D01=x --rectilinear s.txt
    run 1 diff a.odq b.odq
    has "grid: regular vs rectilinear"
    has "0 voxels differ (of 192)"
    # Many differences: the first --max lines, the count of all.
    head -c 192 /dev/zero > z.raw
    run 0 create z.odq --raw z.raw --size 8 6 4 --type u8 --text 0x0D01=x
    run 1 diff a.odq z.odq --max 3
    has "1 0 0: 1 vs 0"
    has "... 188 more differences not listed"
    has "191 voxels differ (of 192)"
    [ "$(grep -c ' vs ' out)" -eq 3 ] || fail "--max 3 did not show 3 voxels"
    # --max counts components: one voxel of three differing ones says the third is left out.
    printf '\1\2\3' > p.raw
    printf '\4\5\6' > q.raw
    run 0 create p.odq --raw p.raw --size 1 1 1 --type u8 --components 3
    run 0 create q.odq --raw q.raw --size 1 1 1 --type u8 --components 3
    run 1 diff p.odq q.odq --max 2
    has "0 0 0 [1]: 2 vs 5"
    has "... 1 more difference not listed"
    has "1 voxel differs (of 1)"
    lines 4 out
    # Components, and NaN equal to NaN within a tolerance.
    printf '\0\0\300\177\0\0\200\077\0\0\0\100' > f.raw
    printf '\0\0\300\177\0\0\200\077\0\0\100\100' > g.raw
    run 0 create f.odq --raw f.raw --size 1 1 1 --type f32 --components 3
    run 0 create g.odq --raw g.raw --size 1 1 1 --type f32 --components 3
    run 1 diff f.odq g.odq
    has "0 0 0 [2]: 2 vs 3"
    run 0 diff f.odq f.odq --tolerance 0
    run 0 diff f.odq g.odq --tolerance 1
    # 64-bit integers compare as integers, past the 53 bits of a double, to any tolerance.
    /usr/bin/python3 -c 'import struct, sys
sys.stdout.buffer.write(struct.pack("<5q", 2**62 + 1, 2**62, -2**63, 2**63 - 1, 0))' > w.raw
    while read -r x y tolerance status line; do
        dd if=w.raw of=x.raw bs=8 skip="$x" count=1 2>/dev/null
        dd if=w.raw of=y.raw bs=8 skip="$y" count=1 2>/dev/null
        run 0 create x.odq --raw x.raw --size 1 1 1 --type i64
        run 0 create y.odq --raw y.raw --size 1 1 1 --type i64
        run "$status" diff x.odq y.odq --tolerance "$tolerance"
        has "$line"
    done <<'TABLE'
0 1 0 1 0 0 0: 4611686018427387905 vs 4611686018427387904
0 1 0.99 1 largest difference 1
0 1 1 0 largest difference 1
2 3 1.8e19 1 0 0 0: -9223372036854775808 vs 9223372036854775807
2 3 1e20 0 largest difference 18446744073709551615
TABLE
    # A conversion checks against its source: the voxels, and fields the NRRD reader adds
    # (a direction from space directions), each once.
    run 0 convert a.odq a.nrrd
    run 0 diff a.nrrd a.odq
    run 0 create s.odq --raw r.raw --size 8 6 4 --type u8 --spacing 1 2 3 --space RAS \
        --text 0x0D01=x
    run 0 convert s.odq s.nrrd
    run 1 diff s.odq s.nrrd
    has 'text 0x0de0: (none) vs "1 0 0 0 2 0 0 0 3"'
    has "0 voxels differ (of 192)"
    lines 2 out
    # A code repeated in one file: readers take the first value, and the repeat is said once.
    "$CHECK" segmented r1.odq "0de1=RAS" "0d01=a" "0de1=LPS" || fail "cannot write the fixture"
    "$CHECK" segmented r2.odq "0de1=RAS" "0d01=a" || fail "cannot write the fixture"
    run 0 diff r1.odq r1.odq
    run 1 diff r1.odq r2.odq
    has 'text 0x0de1 repeated: "RAS" "LPS" vs "RAS"'
    lines 2 out
    # Bad command lines and unreadable inputs: 2, as 1 means "they differ".
    cp "$DATA/hostile/vfmt_zero_resolution.odq" zero.odq
    mkfifo f
    while IFS='|' read -r pattern args; do
        # shellcheck disable=SC2086
        run 2 $args
        has "$pattern" err
    done <<'TABLE'
zero.odq: the volume has no voxels|diff zero.odq zero.odq
zero.odq: the volume has no voxels|diff a.odq zero.odq
unknown option '--fast'|diff a.odq m.odq --fast
B: missing|diff a.odq
--tolerance: '-1' is below 0|diff a.odq m.odq --tolerance -1
--tolerance: invalid number 'x'|diff a.odq m.odq --tolerance x
cannot open none.odq|diff a.odq none.odq
Not an ODQ file.|diff a.odq r.raw
the same pipe as 'f', which can be read only once|diff f f
TABLE
}

# getopt's forms: --opt=value, -j0, --, and choices that list the valid values.
case_command_forms() {
    run 0 create --phantom=labels --size=4 3 2 --codec=lz4 -j0 --origin=-1 -2 -3 -- -a.odq
    [ -f ./-a.odq ] || fail "'--' did not end the options"
    run 0 info ./-a.odq
    has "compression    lz4 (code 1)"
    has "origin         -1 -2 -3"
    run 0 extract ./-a.odq -o- -j0 --z=1:
    [ "$(wc -c < out)" -eq 12 ] || fail "-o- --z=1: size"
    run 0 convert --codec=lzma -j3 -- -a.odq b.odq
    while IFS='|' read -r pattern args; do
        # shellcheck disable=SC2086
        run 2 $args
        lines 1 err
        has "$pattern" err
    done <<'TABLE'
--type: unknown type 'int16' (u8, i8, u16, i16, u32, i32, u64, i64, f32, f64)|create o.odq --raw r --size 2 2 2 --type int16
--phantom: unknown phantom 'brain' (ct, labels)|create o.odq --phantom brain --size 2 2 2
--origin: '-1e39' is not finite as float32|create o.odq --phantom ct --size 2 2 2 --origin 1 -1e39 0
--spacing: '1e39' is no voxel size|create o.odq --phantom ct --size 2 2 2 --spacing=1e39 1 1
--nifti2: takes no value|convert a.odq b.nii --nifti2=yes
unexpected argument 'c.odq'|convert a.odq b.odq c.odq
unexpected argument 'b.raw'|extract a.odq -o a.raw b.raw
TABLE
}
