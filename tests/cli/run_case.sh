#!/bin/sh
# Runs one case of the odq tool's tests in a temporary directory.
# usage: run_case.sh ODQ CLI_CHECK DATA_DIR CASE
set -u
ODQ=$1
CHECK=$2
DATA=$3
CASE=$4
T=$(mktemp -d /tmp/odq-cli.XXXXXX) || exit 1
trap 'rm -rf "$T"' EXIT
cd "$T" || exit 1

fail() {
    echo "FAIL [$CASE]: $*" >&2
    for f in out err; do [ -f $f ] && { echo "--- $f"; cat $f; } >&2; done
    exit 1
}

# run STATUS ARGS...: the tool's standard output lands in ./out, standard error in ./err.
# A library fault ends the tool with its buffers held by design, so runs that are meant to
# fail skip the leak check at exit.
run() {
    want=$1
    shift
    if [ "$want" -ne 0 ]; then
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" "$@" >out 2>err
    else
        "$ODQ" "$@" >out 2>err
    fi
    got=$?
    [ $got -lt 128 ] || fail "odq $*: killed by signal $((got - 128))"
    [ $got -eq "$want" ] || fail "odq $*: status $got, expected $want"
}

# has PATTERN [FILE]: a fixed string in the file (default ./out).
has() { grep -qF -- "$1" "${2:-out}" || fail "no '$1' in ${2:-out}"; }
hasnt() { ! grep -qF -- "$1" "${2:-out}" || fail "unexpected '$1' in ${2:-out}"; }
lines() { [ "$(wc -l < "$2")" -eq "$1" ] || fail "$2 has $(wc -l < "$2") lines, expected $1"; }

case_help() {
    run 0 --help
    has "usage: odq COMMAND"
    for c in info verify create extract slice convert stats view diff; do
        run 0 $c --help
        has "usage: odq $c"
    done
    run 2
    has "usage: odq COMMAND" err
    run 2 frobnicate
    has "unknown command 'frobnicate'" err
}

# Every bad command line: status 2 and one line on stderr that names the bad argument.
case_usage() {
    : > raw.bin
    while IFS='|' read -r pattern args; do
        [ -n "$pattern" ] || continue
        # shellcheck disable=SC2086
        run 2 $args
        lines 1 err
        has "$pattern" err
        [ ! -s out ] || fail "odq $args printed on stdout"
    done <<'TABLE'
FILE: missing|info
unknown option '--yaml'|info a.odq --yaml
unknown option '--fast'|verify a.odq --fast
--size: missing|create o.odq --phantom ct
--size: missing value|create o.odq --phantom ct --size 2 2
--size: every axis|create o.odq --phantom ct --size 2 0 2
--size: the voxels would take|create o.odq --raw raw.bin --size 65536 65536 2 --type u8
--phantom: unknown phantom 'brain'|create o.odq --phantom brain --size 2 2 2
--raw or --phantom|create o.odq --size 2 2 2
--type or --primitive|create o.odq --raw raw.bin --size 2 2 2
--type: unknown type 'u7'|create o.odq --raw raw.bin --size 2 2 2 --type u7
--primitive: invalid code '0x0002'|create o.odq --raw raw.bin --size 2 2 2 --primitive 0x0002
--components: invalid value '0'|create o.odq --raw raw.bin --size 2 2 2 --type u8 --components 0
--type: the phantom has its own type|create o.odq --phantom ct --size 2 2 2 --type u8
--codec: unknown codec 'zstd'|create o.odq --phantom ct --size 2 2 2 --codec zstd
--text: code '0x0E01' is outside|create o.odq --phantom ct --size 2 2 2 --text 0x0E01=a
--text: code '0x0D01' given twice|create o.odq --phantom ct --size 2 2 2 --text 0x0D01=a --text 0x0D01=b
--unit: invalid value '200'|create o.odq --phantom ct --size 2 2 2 --unit 200
--spacing: invalid number 'wide'|create o.odq --phantom ct --size 2 2 2 --spacing 1 wide 1
--spacing: '1e39' is no voxel size (finite and above 0 as float32)|create o.odq --phantom ct --size 2 2 2 --spacing 1 1e39 1
--spacing: '1e-50' is no voxel size|create o.odq --phantom ct --size 2 2 2 --spacing 1e-50 1 1
--spacing: '0' is no voxel size|create o.odq --phantom ct --size 2 2 2 --spacing 1 1 0
--spacing: '-2' is no voxel size|create o.odq --phantom ct --size 2 2 2 --spacing -2 1 1
--origin: '-1e39' is not finite as float32|create o.odq --phantom ct --size 2 2 2 --origin 0 -1e39 0
--unit: unknown unit 'furlong' (a code from -128 to 127, or m, mm, um, nm, cm, angstrom)|create o.odq --phantom ct --size 2 2 2 --unit furlong
--space: unknown space 'RSA' (RAS, LAS, LPS, scanner-xyz, 3D-right-handed, 3D-left-handed)|create o.odq --phantom ct --size 2 2 2 --space RSA
--direction: missing value|create o.odq --phantom ct --size 2 2 2 --direction 1 0 0 0 1 0
--direction: invalid number 'inf'|create o.odq --phantom ct --size 2 2 2 --direction 1 0 0 0 1 0 0 0 inf
--direction: invalid number '1e309'|create o.odq --phantom ct --size 2 2 2 --direction 1e309 0 0 0 1 0 0 0 1
--direction: the y vector is 0|create o.odq --phantom ct --size 2 2 2 --direction 1 0 0 0 0 0 0 0 1
--direction: the three vectors do not span space|create o.odq --phantom ct --size 2 2 2 --direction 1 1 0 2 2 0 0 0 1
--text: code 0x0DE0 (direction) conflicts with --direction|create o.odq --phantom ct --size 2 2 2 --direction 1 0 0 0 1 0 0 0 1 --text 0x0DE0=1
--text: code 0x0DE1 (space) conflicts with --space|create o.odq --phantom ct --size 2 2 2 --text 0x0DE1=LPS --space RAS
--text: text field 0x0de0 (direction): 9 numbers expected, found 1 words|create o.odq --phantom ct --size 2 2 2 --text 0x0DE0=1,0,0
--text: text field 0x0de1 (space): unknown space 'RSA'|create o.odq --phantom ct --size 2 2 2 --text 0x0DE1=RSA
--text: text field 0x0de2 (rescale): 2 numbers expected, found 1 words|create o.odq --phantom ct --size 2 2 2 --text 0x0DE2=0
--text: text field 0x0de5 (labels): 1 entries for 3 axes|create o.odq --phantom ct --size 2 2 2 --text 0x0DE5="x"
-j: invalid value 'many'|create o.odq --phantom ct --size 2 2 2 -j many
--rectilinear: cannot be combined|create o.odq --phantom ct --size 2 2 2 --spacing 1 1 1 --rectilinear s.txt
-o: missing|extract a.odq
-o: missing value|extract a.odq -o
--axis: unknown axis 'w' (x, y, z)|slice a.odq --axis w --index 0 -o s.png
--index: missing|slice a.odq --axis z -o s.png
--window: LO must be below HI|slice a.odq --axis z --index 0 -o s.png --window 5 1
IN: unknown extension '.txt'|convert a.txt b.odq
OUT: unknown extension '.png'|convert a.odq b.png
OUT: a NRRD file converts to .odq|convert a.nrrd b.vti
OUT: missing|convert a.odq
--z: missing value|extract a.odq -o x.raw --z
--z: expected BEGIN:END (either may be empty), got '5'|extract a.odq -o x.raw --z 5
--z: expected BEGIN:END (either may be empty), got '1:2:3'|extract a.odq -o x.raw --z 1:2:3
--z: invalid value 'one'|extract a.odq -o x.raw --z one:2
--z: invalid value '-1'|extract a.odq -o x.raw --z -1:2
--z: BEGIN must be below END, got '3:3'|extract a.odq -o x.raw --z 3:3
--z: BEGIN must be below END, got '4:2'|extract a.odq -o x.raw --z 4:2
--z: BEGIN must be below END, got ':0'|extract a.odq -o x.raw --z :0
-j: invalid value '4097'|extract a.odq -o x.raw -j 4097
-j: invalid value '-1'|slice a.odq --axis z --index 0 -o s.png -j -1
-j: invalid value 'all'|verify a.odq -j all
-j: missing value|convert a.odq b.nrrd -j
TABLE
}

case_create_info() {
    run 0 create ct.odq --phantom ct --size 32 24 16 --spacing 0.5 0.75 2 --origin -8 1.5 0 \
        --unit -3 --extra 7 --text 0x0D01=patient --text 0x0D7f=
    has "wrote 24.0 KiB in" err
    has "to ct.odq" err
    run 0 info ct.odq
    has "resolution     32 x 24 x 16"
    has "primitive      0x0104: 1 x 16 bit (u16)"
    has "extra          7"
    has "compression    lzma (code 0)"
    has "for 24576 voxel bytes"
    has "lzma2          1 segment in"
    has "(not segmented)"
    has "grid           regular (type 0)"
    has "unit           -3 (an application's code)"
    has "origin         -8 1.5 0 (the centre of the first voxel)"
    has "voxel size     0.5 0.75 2"
    has "direction      axis-aligned (no direction field)"
    has "space          unknown"
    has 'text 0x0d01    "patient"'
    has 'text 0x0d7f    ""'
    has "file size      $(wc -c < ct.odq) bytes"
    # The phantom is seeded: the same bytes on every run.
    run 0 create again.odq --phantom ct --size 32 24 16 --spacing 0.5 0.75 2 --origin -8 1.5 0 \
        --unit -3 --extra 7 --text 0x0D01=patient --text 0x0D7f=
    cmp -s ct.odq again.odq || fail "the ct phantom differs between two runs"

    run 0 create lab.odq --phantom labels --size 16 16 16 --codec lz4
    run 0 info lab.odq
    has "primitive      0x0103: 1 x 8 bit (u8)"
    has "compression    lz4 (code 1)"
    hasnt "lzma2"
    run 0 extract lab.odq -o lab.raw
    [ "$(wc -c < lab.raw)" -eq 4096 ] || fail "labels extract size"
    # Labels 0 (outside) to 5: the brightest pixel of the middle slice is the top label.
    run 0 slice lab.odq --axis z --index 6 -o lab.png
    has "window 0 to 5" err
}

case_json_text() {
    awkward=$(printf 'q"uote\\back\ttab\001ctl\377end')
    run 0 create j.odq --phantom labels --size 4 3 2 --origin 1 2 3 --text "0x0D03=$awkward" \
        --text 0x0D04=plain
    run 0 info j.odq --json
    "$CHECK" json out > check 2>&1 || { cat check >&2; fail "info --json is not valid JSON"; }
    lines 1 out
    has '"resolution":[4,3,2]'
    has '"primitive":{"code":259,"hex":"0x0103","valid":true,"components":1,"bits":8,"type":"u8"}'
    has '"compression":{"code":0,"name":"lzma"}'
    has '"lzma2":{"well_formed":true,"segmented":false,"segments":1'
    has '"origin":[1,2,3]'
    # A byte that is not UTF-8 becomes U+FFFD, and the bytes follow in hexadecimal.
    has '"text":"q\"uote\\back\ttab\u0001ctl\ufffdend","text_hex":"7122756f74655c6261636b097461620163746cff656e64"}'
    has '{"code":"0x0d04","text":"plain"}'
    # Plain output shows the control bytes escaped.
    run 0 info j.odq
    has 'text 0x0d03    "q\"uote\\back\x09tab\x01ctl\xffend"'

    # Text from a file or an argument reaches the terminal escaped, in messages too.
    esc=$(printf '\033[2J\377')
    "$CHECK" segmented e.odq "0de1=$esc" || fail "cannot write the fixture"
    run 0 info e.odq
    has "space          malformed: unknown space '\\x1b[2J\\xff' ("
    run 2 create o.odq --phantom ct --size 2 2 2 --text "0x0DE1=$esc"
    has "--text: text field 0x0de1 (space): unknown space '\\x1b[2J\\xff'" err
    run 2 create o.odq --phantom ct --size 2 2 2 --type "$esc"
    has "--type: unknown type '\\x1b[2J\\xff'" err
    run 1 info "x$esc.odq"
    has "cannot open x\\x1b[2J\\xff.odq" err
    ! grep -q "$(printf '\033')" out err || fail "a raw escape byte reached the output"
}

# The convention's fields under their names, in text and in JSON; a field that does not parse
# is shown with the reason, and info still succeeds.
case_convention_info() {
    # The x index runs along world y, the y index along world -x; the lengths are no sizes.
    run 0 create c.odq --phantom labels --size 4 3 2 --spacing 0.5 2 3 --origin 10 20 30 \
        --direction 0 2 0 -3 0 0 0 0 1 --space left-posterior-superior --unit Millimetres \
        --text "0x0DE2=2 -1024" --text "0x0DE4=a phantom" --text "0x0DE9=modality:=CT" \
        --text "0x0DEB=1002 0 0 0 a label" --text 0x0DEE=later --text 0x0D01=app
    run 0 info c.odq
    has "unit           2 (mm)"
    has "direction      x 0 1 0, y -1 0 0, z 0 0 1"
    has "space          LPS"
    has "rescale        slope 2, intercept -1024"
    has 'description    "a phantom"'
    has 'key/value      "modality" = "CT"'
    has 'intent         code 1002, parameters 0 0 0, name "a label"'
    has 'text 0x0dee    "later"'  # a code the convention has not assigned yet
    has 'text 0x0d01    "app"'
    for code in 0de0 0de1 0de2 0de4 0de9 0deb; do hasnt "text 0x$code"; done
    run 0 info c.odq --json
    "$CHECK" json out >/dev/null || fail "info --json is not valid JSON"
    has '"geometry":{"origin_at":"centre","axis_aligned":false,"direction":[[0,-1,0],[1,0,0],[0,0,1]],"space":"LPS","unit_name":"mm","affine":[[0,-2,0,10],[0.5,0,0,20],[0,0,3,30],[0,0,0,1]],"rescale":{"slope":2,"intercept":-1024},"kinds":null'
    has '"key_values":[["modality","CT"]],"intent":{"code":1002,"parameters":[0,0,0],"name":"a label"},"aux_file":null,"xform_codes":null,"problems":[]}'
    # The field holds the unit vectors, and the space its short name.
    has '{"code":"0x0de0","text":"0 1 0 -1 0 0 0 0 1"},{"code":"0x0de1","text":"LPS"}'
    while read -r xx xy xz yx yy yz zx zy zz text; do
        run 0 create d.odq --phantom labels --size 2 2 2 --direction "$xx" "$xy" "$xz" "$yx" \
            "$yy" "$yz" "$zx" "$zy" "$zz"
        run 0 info d.odq
        has "direction      $text"
    done <<'TABLE'
3 4 0 -4 3 0 0 0 5 x 0.6 0.8 0, y -0.8 0.6 0, z 0 0 1
1e300 0 0 0 -1e300 0 0 0 1e-300 x 1 0 0, y 0 -1 0, z 0 0 1
2 0 0 0 0.5 0 0 0 7 axis-aligned (no direction field)
1 5e-324 0 0 1 0 0 0 1 x 1 5e-324 0, y 0 1 0, z 0 0 1
0 1e-310 0 -1 0 0 0 0 1 x 0 1 0, y -1 0 0, z 0 0 1
TABLE
    run 0 info d.odq --json
    has '"axis_aligned":false,"direction":[[0,-1,0],[1,0,0],[0,0,1]]'
    # Axis-aligned: the normalised direction is the identity, whether a field says so or not.
    while read -r aligned field; do
        run 0 create a.odq --phantom labels --size 2 2 2 ${field:+--text "0x0DE0=$field"}
        run 0 info a.odq --json
        has "\"axis_aligned\":$aligned,"
    done <<'TABLE'
true
true 2 0 0 0 3 0 0 0 1
false 0 1 0 1 0 0 0 0 1
false -1 0 0 0 1 0 0 0 1
TABLE
    printf '1 2\n1 1 1\n1\n' > sizes.txt
    run 0 create r.odq --phantom labels --size 2 3 1 --rectilinear sizes.txt --unit 0x02
    run 0 info r.odq --json
    has '"unit_name":"mm","affine":null'

    # Fields as other programs may write them: the first of a repeated code counts.
    "$CHECK" segmented m.odq "0de0=1 0 0 0 1 0" "0de1=RAS" "0de1=LPS" '0de5="a" "b"' \
        "0de9=novalue" "0de3=RGB-color domain domain domain" || fail "cannot write the fixture"
    run 0 info m.odq
    has 'direction      malformed: 9 numbers expected, found 6 words (text "1 0 0 0 1 0")'
    has "space          RAS"
    has 'text 0x0de1    "LPS" (a repeat of space, ignored)'
    has 'key/values     malformed: a line that is not key:=value with a key (text "novalue")'
    has "kinds          RGB-color domain domain domain (component kind RGB-color)"
    has "problem        text field 0x0de5 (labels): 2 entries for 4 axes"
    run 0 info m.odq --json
    "$CHECK" json out >/dev/null || fail "info --json of malformed fields is not valid JSON"
    has '"axis_aligned":null,"direction":null,"space":"RAS","unit_name":null,"affine":null'
    has '"component_kind":"RGB-color"'
    has '"problems":["text field 0x0de0 (direction): 9 numbers expected, found 6 words","text field 0x0de9 (key/values): a line that is not key:=value with a key","text field 0x0de5 (labels): 2 entries for 4 axes"]'
    run 1 convert m.odq m.vti
    has "text field 0x0de0 (direction): 9 numbers expected" err

    # A file without a grid: none in info, null in JSON, and no converter makes one up.
    run 0 create n.odq --phantom labels --size 4 3 2 --spacing 2 2 2
    at=$(grep -abo GRID n.odq | head -1 | cut -d: -f1)
    printf X | dd of=n.odq bs=1 seek="$at" conv=notrunc 2>/dev/null
    run 0 info n.odq
    has "grid           none (the file has no grid: no voxel size, origin or unit)"
    hasnt "voxel size     "
    hasnt "origin         "
    run 0 info n.odq --json
    has '"grid":null,"geometry":'
    has '"affine":null'
    for ext in vti vtr nii; do
        run 1 convert n.odq n.$ext
        has "no grid: no geometry to write" err
        [ ! -e n.$ext ] || fail "a refused .$ext still produced an output"
    done
}

# Raw voxels of every type go in and come out unchanged, under the tool's primitive codes.
case_raw_types() {
    run 0 create src.odq --phantom ct --size 16 8 6
    run 0 extract src.odq -o src.raw   # 1536 bytes of varied data
    while read -r type comps bytes code; do
        head -c "$bytes" src.raw > in.raw
        # shellcheck disable=SC2086
        run 0 create t.odq --raw in.raw --size 4 4 2 --type $type --components $comps
        run 0 info t.odq
        has "primitive      $code"
        run 0 extract t.odq -o back.raw
        cmp -s in.raw back.raw || fail "$type x $comps: extract differs from the raw input"
    done <<'TABLE'
u8 1 32 0x0103: 1 x 8 bit (u8)
i8 2 64 0x0213: 2 x 8 bit (i8)
u16 1 64 0x0104: 1 x 16 bit (u16)
i16 1 64 0x0114: 1 x 16 bit (i16)
u32 1 128 0x0105: 1 x 32 bit (u32)
i32 1 128 0x0115: 1 x 32 bit (i32)
u64 1 256 0x0106: 1 x 64 bit (u64)
i64 1 256 0x0116: 1 x 64 bit (i64)
f32 3 384 0x0325: 3 x 32 bit (f32)
f64 1 256 0x0126: 1 x 64 bit (f64)
TABLE
    head -c 64 src.raw > in.raw
    run 0 create p.odq --raw in.raw --size 4 4 2 --primitive 0x0184
    run 0 info p.odq
    has "primitive      0x0184: 1 x 16 bit (u16)"   # an unknown kind reads as unsigned
    head -c 63 src.raw > short.raw
    run 1 create s.odq --raw short.raw --size 4 4 2 --type u16
    has "raw file short.raw is 63 bytes, the volume needs 64" err
    [ ! -e s.odq ] || fail "a refused raw file still produced an output"
}

case_rectilinear() {
    printf '0.5 1 1.5 2\n1 1 1\n\n3 0.25\n' > sizes.txt
    run 0 create r.odq --phantom labels --size 4 3 2 --rectilinear sizes.txt --origin 10 0 -1
    run 0 info r.odq
    has "grid           rectilinear (type 1)"
    has "voxel sizes x  4 values, min 0.5, max 2, first 0.5 1 1.5 2"
    has "voxel sizes z  2 values, min 0.25, max 3, first 3 0.25"
    run 0 info r.odq --json
    "$CHECK" json out >/dev/null || fail "rectilinear --json is not valid JSON"
    has '"x":{"count":4,"min":0.5,"max":2,"first":[0.5,1,1.5,2]}'
    run 0 convert r.odq r.vtr
    "$CHECK" vtk r.vtr > vtk || { cat vtk; fail "r.vtr structure"; }
    has "voxels UInt8 1 24" vtk
    # The voxel centres: 10, then 10 + (0.5 + 1) / 2 = 10.75, 12 and 13.75.
    has "x Float64 1 32 10 13.75" vtk
    has "y Float64 1 24 0 2" vtk
    has "z Float64 1 16 -1 0.625" vtk
    has '<RectilinearGrid WholeExtent="0 3 0 2 0 1">' r.vtr
    has '<PointData Scalars="voxels">' r.vtr
    run 1 convert r.odq r.vti
    has "rectilinear grid needs a .vtr file" err
    run 1 convert r.odq r.nrrd
    has "NRRD holds only regular grids" err
    printf '1 2 3\n' > few.txt
    run 1 create f.odq --phantom labels --size 4 3 2 --rectilinear few.txt
    has "few.txt holds 3 voxel sizes, the grid needs 9" err
    # Sizes as float32: 1e39 is inf there, 1e-50 is 0.
    for bad in 0 -1 1e39 1e-50; do
        printf '1 1 1 1\n1 %s 1\n1 1\n' $bad > bad.txt
        run 1 create b.odq --phantom labels --size 4 3 2 --rectilinear bad.txt
        has "bad.txt: number 6 (y size 2 of 3) '$bad' is no voxel size (finite and above 0 as float32)" err
        [ ! -e b.odq ] || fail "a refused voxel size $bad still produced an output"
    done
}

case_vti() {
    run 0 create v.odq --phantom ct --size 6 5 4 --spacing 0.5 1 2 --origin 1 2 3
    run 0 convert v.odq v.vti
    "$CHECK" vtk v.vti > vtk || { cat vtk; fail "v.vti structure"; }
    has "voxels UInt16 1 240" vtk
    # One point per voxel, the first at the origin (the first voxel's centre).
    has '<ImageData WholeExtent="0 5 0 4 0 3" Origin="1 2 3" Spacing="0.5 1 2" Direction="1 0 0 0 1 0 0 0 1">' v.vti
    has '<PointData Scalars="voxels">' v.vti
    # The appended block is the voxel bytes themselves.
    run 0 extract v.odq -o v.raw
    tail -c +"$(($(grep -abo '   _' v.vti | head -1 | cut -d: -f1) + 13))" v.vti | head -c 240 > block.raw
    cmp -s v.raw block.raw || fail "the .vti block is not the voxel bytes"
    # A regular grid also makes a rectilinear file, with evenly spaced points.
    run 0 convert v.odq v.vtr
    "$CHECK" vtk v.vtr > vtk || { cat vtk; fail "v.vtr structure"; }
    has "x Float64 1 48 1 3.5" vtk
    has "z Float64 1 32 3 9" vtk
    # A volume one voxel thick along an axis is still a valid extent: 0 0.
    head -c 12 /dev/zero > thin.raw
    run 0 create thin.odq --raw thin.raw --size 3 1 1 --type f32 --direction 0 1 0 0 0 1 1 0 0
    run 0 convert thin.odq thin.vti
    "$CHECK" vtk thin.vti > vtk || { cat vtk; fail "thin.vti structure"; }
    has "voxels Float32 1 12" vtk
    has 'WholeExtent="0 2 0 0 0 0" Origin="0 0 0" Spacing="1 1 1" Direction="0 0 1 1 0 0 0 1 0"' thin.vti
    # A rectilinear grid has no direction in VTK.
    run 1 convert thin.odq thin.vtr
    has "a .vtr file cannot hold the volume's direction" err
    [ ! -e thin.vtr ] || fail "a refused .vtr still produced an output"
    run 0 create half.odq --raw thin.raw --size 3 2 1 --primitive 0x0124
    run 1 convert half.odq half.vti
    has "VTK has no type for primitive 0x0124" err
}

case_slice() {
    run 0 create s.odq --phantom ct --size 20 16 8
    while read -r axis index w h; do
        run 0 slice s.odq --axis "$axis" --index "$index" -o s.png
        "$CHECK" png s.png > png || fail "libpng cannot read the $axis slice"
        # Auto window: the slice spans black to white.
        has "$w $h 8 0 0 255" png
    done <<'TABLE'
z 4 20 16
y 8 20 8
x 10 16 8
TABLE
    run 0 slice s.odq --axis z --index 4 -o w.png --window 0 65535
    "$CHECK" png w.png > png || fail "windowed slice"
    read -r _ _ _ _ lo hi < png
    [ "$hi" -lt 64 ] || fail "window 0..65535 should keep the phantom dark, max $hi"
    run 2 slice s.odq --axis z --index 8 -o s.png
    has "--index: 8 is outside 0 to 7 along z" err
    head -c 9600 /dev/zero > three.raw
    run 0 create c.odq --raw three.raw --size 20 20 2 --type f32 --components 3
    run 0 slice c.odq --axis z --index 1 --component 2 -o c.png
    run 2 slice c.odq --axis z --index 1 --component 3 -o c.png
    has "--component: 3 is not below the 3 components" err
    head -c 64 /dev/zero > wide.raw
    run 0 create wide.odq --raw wide.raw --size 2 2 1 --primitive 0x0107
    run 1 slice wide.odq --axis z --index 0 -o x.png
    has "has no component type the tool can show" err
}

case_verify() {
    run 0 create g.odq --phantom ct --size 16 16 8 --text 0x0D01=x
    run 0 verify g.odq
    has "12           VFMT   18           OK"
    has "(sig)"
    has "TEXT"
    has "decode         OK, 4096 voxel bytes"
    has "verdict        OK"
    # One payload byte flipped: the table marks DATA, the library's report follows, then
    # the verdict.
    cp g.odq bad.odq
    printf '\377' | dd of=bad.odq bs=1 seek=100 conv=notrunc 2>/dev/null
    run 1 verify bad.odq
    has "DATA   "
    grep -q "^80 .*DATA .*BAD$" out || fail "the DATA row is not BAD"
    has "crc mismatch"
    has "decode         FAILED: odq_read_chunk_end: CRC failed."
    [ "$(tail -n 1 out)" = "verdict        BAD (2 problems)" ] || fail "verdict is not the last line"
    # Cut inside DATA: the row is marked and no VEND is found.
    head -c 500 g.odq > cut.odq
    run 1 verify cut.odq
    grep -q "DATA .*CUT$" out || fail "no CUT row"
    has "run past the end of the file"
    has "verdict        BAD"
    run 1 verify missing.odq
    has "cannot open missing.odq" err
}

case_segmented() {
    "$CHECK" segmented seg.odq || fail "cannot write the fixture"
    run 0 info seg.odq
    has "lzma2          2 segments in 2 chunks (segmented)"
    run 0 info seg.odq --json
    has '"lzma2":{"well_formed":true,"segmented":true,"segments":2,"chunks":2}'
    run 0 verify seg.odq
    run 0 extract seg.odq -o seg.raw
    [ "$(cat seg.raw)" = "abcdefgh" ] || fail "the two segments did not decode in order"
}

# Volumes that teem's unu writes convert to .odq and back to values unu reads as equal.
case_nrrd_unu() {
    command -v teem-unu >/dev/null 2>&1 || { echo "teem-unu missing: skipped"; exit 77; }
    run 0 create src.odq --phantom ct --size 12 10 6
    run 0 extract src.odq -o src.raw
    teem-unu make -i src.raw -t ushort -s 12 10 6 -spc 3 -orig "(1,2,3)" \
        -dirs "(0.5,0,0) (0,0.75,0) (0,0,2)" -o m.nrrd 2>/dev/null || fail "unu make"
    teem-unu save -f nrrd -e gzip -i m.nrrd -o gz.nrrd 2>/dev/null || fail "unu save gzip"
    teem-unu save -f nrrd -e raw -en big -i m.nrrd -o big.nrrd 2>/dev/null || fail "unu save big"
    teem-unu save -f nrrd -e ascii -i m.nrrd -o text.nrrd 2>/dev/null || fail "unu save ascii"
    teem-unu convert -t float -i m.nrrd -o f.nrrd 2>/dev/null || fail "unu convert float"
    teem-unu convert -t short -i m.nrrd | teem-unu save -f nrrd -e gzip -en big -o s.nrrd 2>/dev/null ||
        fail "unu convert short"
    teem-unu make -h -i src.raw -t ushort -s 12 10 6 -sp 0.5 0.75 2 -o d.nhdr 2>/dev/null || fail "unu make -h"
    for n in m gz big text f s d; do
        case $n in d) ext=nhdr ;; *) ext=nrrd ;; esac
        run 0 convert $n.$ext $n.odq
        run 0 convert $n.odq back.nrrd
        teem-unu diff $n.$ext back.nrrd -od > diff 2>&1
        grep -q "data values are the same" diff || { cat diff >&2; fail "$n.$ext: values differ after the round trip"; }
        run 0 convert $n.odq back.nhdr
        teem-unu diff $n.$ext back.nhdr -od > diff 2>&1
        grep -q "data values are the same" diff || { cat diff >&2; fail "$n.$ext: detached values differ"; }
    done
    run 0 info m.odq
    has "voxel size     0.5 0.75 2"
    # Both origins are the centre of the first voxel: no half-voxel shift.
    has "origin         1 2 3"
    run 0 convert m.odq back.nrrd
    teem-unu head back.nrrd > head 2>&1
    has "space origin: (1,2,3)" head
    has "space directions: (0.5,0,0) (0,0.75,0) (0,0,2)" head
    run 0 info f.odq
    has "0x0125: 1 x 32 bit (f32)"
    run 0 info s.odq
    has "0x0114: 1 x 16 bit (i16)"
}

case_nrrd_fields() {
    run 0 create t.odq --phantom labels --size 4 4 2 --unit 5 --extra 9 --text "0x0D02=two
lines"
    run 0 convert t.odq t.nrrd
    run 0 convert t.nrrd back.odq
    run 0 info back.odq
    has "unit           5"
    has "extra          9"
    has 'text 0x0d02    "two\x0alines"'
    # Three-component voxels are a NRRD 4-D array with the components first.
    head -c 192 /dev/urandom > v.raw
    run 0 create v.odq --raw v.raw --size 4 4 1 --type u32 --components 3
    run 0 convert v.odq v.nrrd
    has "dimension: 4" v.nrrd
    has "sizes: 3 4 4 1" v.nrrd
    run 0 convert v.nrrd v2.odq
    run 0 extract v2.odq -o v2.raw
    cmp -s v.raw v2.raw || fail "components did not survive NRRD"
    printf 'NRRD0004\ntype: ushort\ndimension: 3\nsizes: 4 4 4\nencoding: raw\nendian: little\n\nshort' > short.nrrd
    run 1 convert short.nrrd s.odq
    has "short.nrrd: the attached data (raw, 5 bytes): the header asks for 128 bytes" err
    printf 'NRRD0004\ntype: block\nblock size: 1\ndimension: 3\nsizes: 1 1 1\nencoding: raw\n\nx' > block.nrrd
    run 1 convert block.nrrd b.odq
    has "NRRD type 'block' has no odq primitive" err
    # teem's messages reach the failure text.
    printf 'NRRD0004\ntype: float\ndimension: 3\nsizes: 1 1 1\nencoding: raw\n\nxxxx' > noendian.nrrd
    run 1 convert noendian.nrrd n.odq
    has "require endian info" err
    # A file without a grid has no voxel sizes, and none is made up.
    run 0 create ng.odq --phantom labels --size 4 3 2 --spacing 2 2 2
    at=$(grep -abo GRID ng.odq | head -1 | cut -d: -f1)
    printf X | dd of=ng.odq bs=1 seek="$at" conv=notrunc 2>/dev/null
    for ext in nrrd nhdr; do
        run 1 convert ng.odq ng.$ext
        has "no grid: no geometry to write" err
        [ ! -e ng.$ext ] || fail "a refused .$ext still produced an output"
    done
}

case_io_errors() {
    run 1 info nothing.odq
    has "odq info: cannot open nothing.odq" err
    mkdir dir.odq
    run 1 info dir.odq
    has "it is a directory" err
    run 1 create no/such/dir/o.odq --phantom ct --size 2 2 2
    has "cannot write no/such/dir/o.odq" err
    if [ -w /dev/full ]; then
        run 1 create /dev/full --phantom ct --size 8 8 8
        has "odq create: cannot write /dev/full: No space left on device" err
    fi
    echo "not a volume at all" > text.odq
    run 1 info text.odq
    has "odq info: text.odq: odq_read_file_sig: Not an ODQ file." err
}

case_threads() {
    run 0 create one.odq --phantom ct --size 64 64 8 -j 1
    run 0 create four.odq --phantom ct --size 64 64 8 -j 4 --codec lz4
    run 0 extract one.odq -o one.raw
    run 0 extract four.odq -o four.raw
    cmp -s one.raw four.raw || fail "-j changed the voxels"
    # Every reading command takes -j, and its output does not depend on it.
    for j in 1 4; do
        run 0 extract four.odq -o e$j.raw -j $j
        run 0 extract one.odq --z 2:5 -o z$j.raw -j $j
        run 0 slice one.odq --axis z --index 3 -o z$j.png -j $j
        run 0 slice four.odq --axis y --index 9 -o y$j.png -j $j
        run 0 verify four.odq -j $j
        has "verdict        OK"
        run 0 convert one.odq c$j.nrrd -j $j
    done
    for f in e.raw z.raw z.png y.png c.nrrd; do
        cmp -s "${f%.*}1.${f#*.}" "${f%.*}4.${f#*.}" || fail "-j 1 and -j 4 made different $f"
    done
    cmp -s one.raw e1.raw || fail "extract -j changed the voxels"
}

# slab_matches FILE SLICE_BYTES RANGE BEGIN END...: each extract --z RANGE is slices BEGIN to
# END-1 of the whole extract of FILE, whatever the thread count.
slab_matches() {
    file=$1
    slice=$2
    shift 2
    run 0 extract "$file" -o all.raw
    while [ $# -ge 3 ]; do
        for j in 1 0; do
            run 0 extract "$file" --z "$1" -o part.raw -j $j
            dd if=all.raw of=want.raw bs="$slice" skip="$2" count=$(($3 - $2)) 2>/dev/null
            cmp -s want.raw part.raw || fail "$file --z $1 -j $j: not slices $2 to $3 of the whole"
        done
        shift 3
    done
}

# extract --z on small files of both codecs; ranges that do not fit the volume are refused.
case_slab_extract() {
    run 0 create ct.odq --phantom ct --size 20 16 8
    run 0 create ct4.odq --phantom ct --size 20 16 8 --codec lz4
    for f in ct.odq ct4.odq; do
        slab_matches $f 640  0:1 0 1  3:4 3 4  7:8 7 8  0:8 0 8  2:6 2 6  5: 5 8  :3 0 3  : 0 8
    done
    run 0 extract ct.odq --z 2:6 -o part.raw
    has "extracted 2.5 KiB in" err
    # Past the last slice: a command-line value the volume refuses (status 2), nothing written.
    for range in 0:9 8: 9:12; do
        run 2 extract ct.odq --z $range -o past.raw
        has "--z: '$range' reaches past the 8 slices of the volume" err
        [ ! -e past.raw ] || fail "--z $range still wrote an output"
    done
}

# A z slice is read alone; its pixels are those the whole-volume reader made before (the
# checksums of the decoded rows), for either codec and any thread count.
case_slab_slice() {
    run 0 create ct.odq --phantom ct --size 20 16 8
    run 0 create ct4.odq --phantom ct --size 20 16 8 --codec lz4
    run 0 extract ct.odq -o ct.raw
    run 0 create two.odq --raw ct.raw --size 20 16 8 --type u8 --components 2
    while read -r file index component sum; do
        for j in 1 4 0; do
            run 0 slice "$file" --axis z --index "$index" --component "$component" -o s$j.png -j $j
            "$CHECK" png s$j.png s.pix >/dev/null || fail "libpng cannot read $file slice $index"
            [ "$(cksum < s.pix)" = "$sum 320" ] || fail "$file z slice $index, -j $j: other pixels"
        done
        for j in 4 0; do
            cmp -s s1.png s$j.png || fail "$file z slice $index: -j $j changed the PNG"
        done
    done <<'TABLE'
ct.odq 0 0 447384264
ct.odq 3 0 379986434
ct.odq 7 0 992997495
ct4.odq 0 0 447384264
ct4.odq 3 0 379986434
ct4.odq 7 0 992997495
two.odq 5 0 1734489704
two.odq 5 1 1050813424
TABLE
}

# Volumes written in segments of whole slices (LZMA2 20 slices, LZ4 10, of 102400 bytes):
# slabs that start, end or lie inside a segment, or cross a boundary.
case_slab_segmented() {
    "$CHECK" ramp big.raw 320 320 90 || fail "cannot write the ramp"
    run 0 create big.odq --raw big.raw --size 320 320 90 --type u8 -j 2
    run 0 info big.odq
    has "lzma2          5 segments in"  # 20 slices each, the last 10
    run 0 create big4.odq --raw big.raw --size 320 320 90 --type u8 --codec lz4 -j 2
    for f in big.odq big4.odq; do
        slab_matches $f 102400  0:1 0 1  40:41 40 41  81:82 81 82  89: 89 90  30:85 30 85 \
            :45 0 45  : 0 90
        # With the window 0 to 255 a u8 slice's pixels are its voxel bytes.
        for j in 1 4; do
            run 0 slice $f --axis z --index 81 --window 0 255 -o s$j.png -j $j
            "$CHECK" png s$j.png s.pix >/dev/null || fail "libpng cannot read $f slice 81"
            dd if=all.raw of=want.raw bs=102400 skip=81 count=1 2>/dev/null
            cmp -s want.raw s.pix || fail "$f z slice 81, -j $j: not the voxels of the slice"
        done
        cmp -s s1.png s4.png || fail "$f: -j changed the PNG"
    done
}

# Every hostile file: status 0 or 1, never a signal; where the library's readers refuse
# the file, so does the tool.
hostile_each() {
    manifest=$DATA/hostile/expected.txt
    [ -f "$manifest" ] || { echo "no hostile files: skipped"; exit 77; }
    for f in "$DATA"/hostile/*.odq; do
        name=$(basename "$f")
        line=$(grep "^$name	" "$manifest")
        full=$(printf '%s\n' "$line" | cut -f2)
        full_report=$(printf '%s\n' "$line" | cut -f4,5 --output-delimiter=': ' | sed 's/\\n$//')
        info=$(printf '%s\n' "$line" | cut -f6)
        info_report=$(printf '%s\n' "$line" | cut -f8,9 --output-delimiter=': ')
        voxels=$(printf '%s\n' "$line" | cut -f10)
        [ -n "$full" ] || fail "$name is not in the manifest"
        case $1 in
            info)
                # A refusal: the library's report on stderr, naming the file, and nothing on
                # stdout; with --json one object on stdout that holds the report.
                run "$info" info "$f"
                if [ "$info" -eq 1 ]; then
                    has "odq info: $f: $info_report" err
                    [ ! -s out ] || fail "info $name: a refused file printed on stdout"
                fi
                run "$info" info "$f" --json
                "$CHECK" json out >/dev/null || fail "info --json $name: invalid JSON"
                if [ "$info" -eq 1 ]; then has "\"error\":\"$info_report\""; fi
                ;;
            verify)
                ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" verify "$f" >out 2>err
                got=$?
                [ $got -lt 128 ] || fail "verify $name: signal $((got - 128))"
                [ $got -le 1 ] || fail "verify $name: status $got"
                if [ "$full" -ne 0 ]; then
                    [ $got -eq 1 ] || fail "verify $name: status $got though the library refuses the file"
                    has "decode         FAILED: $full_report"
                fi
                tail -n 1 out | grep -q "^verdict" || fail "verify $name: the verdict is not the last line"
                ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" verify --json "$f" >out 2>err
                "$CHECK" json out >/dev/null || fail "verify --json $name: invalid JSON"
                if [ "$full" -ne 0 ]; then has '"verdict":"BAD"'; fi
                ;;
            *)
                case $1 in
                    extract) set -- "extract -o x.raw" ;;
                    slice) set -- "slice --axis z --index 0 -o x.png" ;;
                    convert) set -- "convert x.nrrd" "convert x.vti" "convert x.vtr" ;;
                esac
                for args in "$@"; do
                    cmd=${args%% *}
                    rest=${args#* }
                    # shellcheck disable=SC2086
                    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$ODQ" $cmd "$f" $rest >out 2>err
                    got=$?
                    [ $got -lt 128 ] || fail "$args $name: signal $((got - 128))"
                    [ $got -le 1 ] || fail "$args $name: status $got"
                    if [ "$info" -eq 1 ] || [ "$voxels" -eq 1 ]; then
                        [ $got -eq 1 ] || fail "$args $name: status $got though the library refuses the file"
                    fi
                done
                ;;
        esac
    done
}

# Each topic's cases live in a file of their own beside this one.
for f in "$(dirname "$0")"/cases_*.sh; do
    [ -f "$f" ] || continue
    # shellcheck disable=SC1090
    . "$f"
done

case $CASE in
    hostile_*) hostile_each "${CASE#hostile_}" ;;
    *) "case_$CASE" ;;
esac
echo "ok [$CASE]"
