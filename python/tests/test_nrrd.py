"""NRRD through the odq tool, checked with teem's unu: files unu makes convert to .odq and back
to NRRD that `unu diff` finds equal in data and header fields; hostile headers are refused
(or read correctly) with bounded memory."""
import bz2
import gzip
import os
import resource
import shutil
import subprocess
import zlib

import numpy as np
import pytest

import odq

UNU = shutil.which("unu") or shutil.which("teem-unu")
pytestmark = pytest.mark.skipif(UNU is None, reason="unu (teem-apps) is not installed")

# Address space a conversion may take: the refusals must come well before the voxels a
# hostile header declares.
MEMORY_LIMIT = 512 << 20


@pytest.fixture(scope="module")
def sanitized(tool):
    """AddressSanitizer reserves terabytes of address space: no limit can be set then."""
    with open(tool, "rb") as f:
        return b"__asan_init" in f.read()


def run(tool, *args, cwd, status=0, limit=None):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ)
    if status:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    done = subprocess.run([tool, *map(str, args)], cwd=cwd, capture_output=True, env=env,
                          preexec_fn=cap if limit else None, timeout=60)
    out = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
    assert done.returncode == status, out
    assert done.returncode < 128, out
    return done.stderr.decode(errors="replace")


def unu(*args, cwd):
    done = subprocess.run([UNU, *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def assert_same(a, b, cwd):
    verdict = unu("diff", a, b, cwd=cwd)
    assert "nrrds are the same" in verdict, f"{a} vs {b}: {verdict}"


def header_lines(path, cwd):
    return [l for l in unu("head", path, cwd=cwd).splitlines() if not l.startswith("#")]


# Sources made by unu: (type, sizes, unu make options, later unu steps).
LPS = ["-spc", "LPS", "-orig", "(1,2,3)", "-dirs", "(0.5,0,0) (0,0.75,0) (0,0,2)"]
SOURCES = {
    "directions": ("ushort", [12, 10, 6], LPS, []),
    "oblique, space units": ("float", [5, 4, 3],
                             ["-spc", "RAS", "-orig", "(-1.5,2.25,0.001)", "-dirs",
                              "(0.3,0.4,0) (-0.4,0.3,0) (0,0,2.5)", "-spu", "mm", "mm", "mm"],
                             []),
    "flipped and permuted": ("short", [12, 10, 6], LPS, [["flip", "-a", "1"],
                                                          ["permute", "-p", "2", "0", "1"]]),
    "spacings only": ("ushort", [6, 5, 4], ["-sp", "0.1", "0.123456789012", "2"], []),
    "negative spacing": ("int", [6, 5, 4], ["-sp", "-0.5", "1", "2"], []),
    # unu 1.12 writes per-axis units empty: a header of its own.
    "per-axis units": ("float", [3, 6, 5, 4],
                       'kinds: vector domain domain domain\nspacings: nan 0.5 0.5 2\n'
                       'units: "" "mm" "mm" "mm"\nlabels: "v" "" "y" ""\n', []),
    "no geometry": ("uchar", [6, 5, 4], [], []),
    "spacings of 1": ("ushort", [6, 5, 4], ["-sp", "1", "1", "1"], []),
    "2-D components told by spacing": ("uchar", [3, 6, 5], ["-sp", "nan", "1", "1"], []),
    "text fields": ("float", [4, 3, 2],
                    'content: café \\ "q"\nlabels: "é" "a\\\\b" "\\"q\\""\n'
                    'space: right-anterior-superior\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n'
                    'space origin: (0,0,0)\nspace units: "" "" ""\nké:=v\\na\\\\l\n', []),
    "every field": ("uchar", [3, 6, 5, 4],
                    ["-k", "RGB-color", "space", "space", "space", "-cn", "???", "cell", "cell",
                     "cell", "-l", "rgb", "x", "y", "z", "-c", "a content", "-kv", "patient:=42",
                     "note:=two\\nlines", "-spc", "RAS", "-orig", "(0.5,-1,2)", "-dirs",
                     "none (0.5,0,0) (0,-0.5,0) (0,0,1.5)", "-mf", "(1,0,0) (0,0,1) (0,-1,0)",
                     "-spu", "millimeters", "millimeters", "millimeters"], []),
    "vector components": ("double", [3, 4, 3, 2], ["-k", "3-vector", "domain", "domain", "domain",
                                                   "-sp", "nan", "1", "1", "3"], []),
    "2-D": ("float", [6, 5], ["-sp", "0.5", "0.25"], []),
    "2-D in space": ("longlong", [6, 5], ["-spc", "RAS", "-orig", "(1,2,3)", "-dirs",
                                       "(0.5,0,0) (0,0,-0.25)"], []),
    "2-D colour": ("uchar", [3, 6, 5], ["-k", "RGB-color", "domain", "domain"], []),
    "signed char": ("signed char", [4, 3, 2], LPS, []),
    "unsigned 64": ("ulonglong", [4, 3, 2], LPS, []),
}
NUMPY_TYPE = {"uchar": "u1", "signed char": "i1", "short": "<i2", "ushort": "<u2", "int": "<i4",
              "float": "<f4", "double": "<f8", "longlong": "<i8", "ulonglong": "<u8"}


def make_source(folder, name):
    """src.nrrd made by unu, with seeded random voxels."""
    type_, sizes, options, steps = SOURCES[name]
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    rng.integers(0, 250, int(np.prod(sizes))).astype(NUMPY_TYPE[type_]).tofile(folder / "v.raw")
    if isinstance(options, str):
        head = (f"NRRD0004\ntype: {type_}\ndimension: {len(sizes)}\n"
                f"sizes: {' '.join(map(str, sizes))}\nendian: little\nencoding: raw\n")
        (folder / "src.nrrd").write_bytes((head + options + "\n").encode()
                                          + (folder / "v.raw").read_bytes())
    else:
        unu("make", "-i", "v.raw", "-t", type_, "-s", *sizes, *options, "-o", "src.nrrd",
            cwd=folder)
    for step in steps:
        unu(*step, "-i", "src.nrrd", "-o", "src.nrrd", cwd=folder)
    return folder / "src.nrrd"


@pytest.mark.parametrize("name", SOURCES)
def test_unu_files_round_trip(tmp_path, tool, name):
    make_source(tmp_path, name)
    run(tool, "convert", "src.nrrd", "v.odq", cwd=tmp_path)
    for back in ("back.nrrd", "back.nhdr"):
        run(tool, "convert", "v.odq", back, cwd=tmp_path)
        assert_same("src.nrrd", back, cwd=tmp_path)
        got = header_lines(back, cwd=tmp_path)
        files = [l for l in got if l.startswith("data file: ")]
        assert files == ([] if back.endswith("nrrd") else [files[0]])
        assert all(f in ("data file: back.raw", "data file: ./back.raw") for f in files)
        # The fields, in any order; the magic's version is teem's choice.
        assert sorted(filter(None, set(got[1:]) - set(files))) == sorted(
            filter(None, header_lines("src.nrrd", cwd=tmp_path)[1:]))


def test_unu_files_follow_the_convention(tmp_path, tool):
    make_source(tmp_path, "directions")
    run(tool, "convert", "src.nrrd", "d.odq", cwd=tmp_path)
    unu("make", "-i", "v.raw", "-t", "ushort", "-s", 12, 10, 6, "-sp", 0.5, 0.25, 2, "-o",
        "s.nrrd", cwd=tmp_path)
    run(tool, "convert", "s.nrrd", "s.odq", cwd=tmp_path)
    plain = odq.read_info(tmp_path / "s.odq")
    # Spacings alone: no geometry field and origin 0, not half a voxel.
    assert plain.origin == (0, 0, 0) and plain.texts == {}
    assert list(plain.spacing) == [0.5, 0.25, 2]
    placed = odq.read_info(tmp_path / "d.odq")
    assert placed.origin == (1, 2, 3) and placed.space == "LPS"
    assert list(placed.spacing) == [0.5, 0.75, 2]
    make_source(tmp_path, "2-D colour")
    run(tool, "convert", "src.nrrd", "c.odq", cwd=tmp_path)
    colour = odq.read(tmp_path / "c.odq")
    assert colour.shape == (6, 5, 1) and colour.voxels.shape == (1, 5, 6, 3)
    assert colour.texts[0x0DE3] == "RGB-color domain domain"


@pytest.mark.parametrize("encoding", ["raw", "ascii", "hex", "gzip", "bzip2"])
@pytest.mark.parametrize("endian", ["big", "little"])
@pytest.mark.parametrize("ext", ["nrrd", "nhdr"])
def test_every_encoding_reads(tmp_path, tool, encoding, endian, ext):
    make_source(tmp_path, "oblique, space units")
    unu("save", "-f", "nrrd", "-e", encoding, "-en", endian, "-i", "src.nrrd", "-o", f"in.{ext}",
        cwd=tmp_path)
    run(tool, "convert", f"in.{ext}", "v.odq", cwd=tmp_path)
    run(tool, "convert", "v.odq", "back.nrrd", cwd=tmp_path)
    # unu writes ASCII of the swapped values when asked for big-endian: the file itself is
    # what to compare with.
    assert_same(f"in.{ext}", "back.nrrd", cwd=tmp_path)


def test_several_data_files(tmp_path, tool):
    """Numbered files, and a list with ../ and an absolute path, read like one file."""
    make_source(tmp_path, "directions")
    voxels = np.fromfile(tmp_path / "v.raw", "<u2").reshape(6, 10, 12)
    (tmp_path / "h").mkdir()
    for z in range(6):
        voxels[z].tofile(tmp_path / f"slice{z:02d}.raw")
    lines = header_lines("src.nrrd", cwd=tmp_path)
    head = "\n".join(lines) + "\n"
    (tmp_path / "h" / "numbered.nhdr").write_text(head + "data file: ../slice%02d.raw 0 5 1\n")
    names = [f"../slice{z:02d}.raw" for z in range(3)]
    names += [str(tmp_path / f"slice{z:02d}.raw") for z in range(3, 6)]
    (tmp_path / "h" / "list.nhdr").write_text(head + "data file: LIST\n" + "\n".join(names) + "\n")
    for header in ("h/numbered.nhdr", "h/list.nhdr"):
        run(tool, "convert", header, "v.odq", cwd=tmp_path)
        run(tool, "convert", "v.odq", "back.nrrd", cwd=tmp_path)
        assert_same("src.nrrd", "back.nrrd", cwd=tmp_path)


@pytest.mark.parametrize("kinds", [True, False], ids=["list kind", "spacing left out"])
def test_component_axis_last_moves_first(tmp_path, tool, kinds):
    make_source(tmp_path, "spacings only" if not kinds else "directions")
    unu("join", "-i", "src.nrrd", "src.nrrd", "-a", "3", "-incr", "-o", "joined.nrrd",
        cwd=tmp_path)
    if kinds:
        unu("axinfo", "-i", "joined.nrrd", "-a", "3", "-k", "list", "-o", "joined.nrrd",
            cwd=tmp_path)
    else:
        assert "spacings: 0.10000000000000001 0.123456789012 2 nan" in header_lines(
            "joined.nrrd", cwd=tmp_path)
    err = run(tool, "convert", "joined.nrrd", "v.odq", cwd=tmp_path)
    assert "axis 3" in err and "becomes the first axis" in err
    vol = odq.read(tmp_path / "v.odq")
    assert vol.shape == ((12, 10, 6) if kinds else (6, 5, 4))
    assert vol.voxels.shape[-1] == 2
    np.testing.assert_array_equal(vol.voxels[..., 0], vol.voxels[..., 1])
    run(tool, "convert", "v.odq", "back.nrrd", cwd=tmp_path)
    unu("permute", "-i", "joined.nrrd", "-p", "3", "0", "1", "2", "-o", "moved.nrrd", cwd=tmp_path)
    assert "data values are the same" in unu("diff", "-od", "moved.nrrd", "back.nrrd",
                                             cwd=tmp_path)
    moved = [l for l in header_lines("moved.nrrd", cwd=tmp_path) if not l.startswith("content")]
    assert sorted(header_lines("back.nrrd", cwd=tmp_path)) == sorted(moved)


def test_odq_fields_travel_through_nrrd(tmp_path, tool):
    """The unit code, the extra byte, text fields outside NRRD's and the convention fields
    NRRD has no field for come back from a NRRD file the tool wrote."""
    texts = {0x0D02: "two\nlines \\ back", 0x0DE2: "2 -1", 0x0DEC: "aux.txt"}
    args = [a for code, text in texts.items() for a in ("--text", f"0x{code:04X}={text}")]
    run(tool, "create", "t.odq", "--phantom", "labels", "--size", 4, 3, 2, "--unit", -3,
        "--extra", 9, "--origin", 1, 2, 3, "--spacing", 0.5, 0.5, 2, "--space", "LPS",
        "--direction", 0, 1, 0, -1, 0, 0, 0, 0, 1, *args, cwd=tmp_path)
    for ext in ("nrrd", "nhdr"):
        run(tool, "convert", "t.odq", f"t.{ext}", cwd=tmp_path)
        run(tool, "convert", f"t.{ext}", "back.odq", cwd=tmp_path)
        a, b = odq.read(tmp_path / "t.odq"), odq.read(tmp_path / "back.odq")
        assert (b.unit, b.extra, b.space, b.origin) == (-3, 9, "LPS", (1, 2, 3))
        np.testing.assert_array_equal(a.affine, b.affine)
        np.testing.assert_array_equal(a.voxels, b.voxels)
        assert {c: t for c, t in b.texts.items() if c in texts} == texts


@pytest.mark.parametrize("name", ["with space", "new\nline", "tab\there", "50%", "LISTED",
                                  "SKIPLISTED"])
def test_detached_output_reads_back(tmp_path, tool, name):
    # In a space, so that teem writes the data file's name without "./" before it.
    run(tool, "create", "src.odq", "--phantom", "ct", "--size", 6, 5, 4, "--space", "LPS",
        cwd=tmp_path)
    run(tool, "convert", "src.odq", "ref.nrrd", cwd=tmp_path)
    run(tool, "convert", "src.odq", f"{name}.nhdr", cwd=tmp_path)
    run(tool, "convert", f"{name}.nhdr", "back.odq", cwd=tmp_path)
    np.testing.assert_array_equal(odq.read(tmp_path / "back.odq").voxels,
                                  odq.read(tmp_path / "src.odq").voxels)
    assert_same("ref.nrrd", f"{name}.nhdr", cwd=tmp_path)


# ---- Hostile headers ------------------------------------------------------------------------

def hdr(*fields, type_="uchar", sizes="2 2 2", encoding="raw"):
    dim = len(sizes.split())
    lines = ["NRRD0004", f"type: {type_}", f"dimension: {dim}", f"sizes: {sizes}",
             f"encoding: {encoding}", *fields]
    return ("\n".join(lines) + "\n").encode()


RANDOM_MB = np.random.default_rng(7).integers(0, 256, 1 << 20, dtype=np.uint8).tobytes()


def skipped_files(d):
    """Two data files of four values each, behind one and two bytes of something else."""
    (d / "a.raw").write_bytes(b"J" + bytes(range(4)))
    (d / "b.raw").write_bytes(b"JK" + bytes(range(4, 8)))
    (d / "a.gz").write_bytes(gzip.compress(bytes(range(4))))
    (d / "b.gz").write_bytes(gzip.compress(bytes(range(4, 8))))


# (header and attached data, what the message names, setup in the folder)
REFUSED = {
    "data file /dev/zero": (hdr("data file: /dev/zero"), "'/dev/zero' is a character device"),
    "data file a FIFO": (hdr("data file: fifo"), "'fifo' is a FIFO",
                         lambda d: os.mkfifo(d / "fifo")),
    "data file /dev/tty": (hdr("data file: /dev/tty"), "/dev/tty"),
    "data file a directory": (hdr("data file: .."), "is a directory"),
    "data file standard input": (hdr("data file: -"), "standard input"),
    "header a FIFO": (None, "in.nrrd is a FIFO", lambda d: os.mkfifo(d / "in.nrrd")),
    "NUL in a value": (hdr("data file: /etc/hostname\0.raw"), "NUL byte"),
    "dimension 1e300": (hdr().replace(b"dimension: 3", b"dimension: 1e300") + b"\n" + bytes(8),
                        "'dimension': '1e300'"),
    "dimension nan": (hdr().replace(b"dimension: 3", b"dimension: nan") + b"\n" + bytes(8),
                      "'dimension': 'nan'"),
    "line skip 1e300": (hdr("line skip: 1e300", "") + bytes(8), "'line skip': '1e300'"),
    "line skip -1": (hdr("line skip: -1", "") + bytes(8), "'line skip': '-1'"),
    "byte skip nan": (hdr("byte skip: nan", "") + bytes(8), "'byte skip': 'nan'"),
    "byte skip 1e300": (hdr("byte skip: 1e300", "") + bytes(8), "'byte skip': '1e300'"),
    "gzip byte skip 1 GiB": (hdr("byte skip: 1073741824", "", encoding="gzip")
                             + gzip.compress(RANDOM_MB, 1), "'byte skip' asks to skip 1073741824"),
    "gzip byte skip 9e9": (hdr("byte skip: 9000000000", "", encoding="gzip")
                           + gzip.compress(RANDOM_MB, 1), "'byte skip' asks to skip 9000000000"),
    "gzip byte skip -1": (hdr("byte skip: -1", "", encoding="gzip") + gzip.compress(bytes(8)),
                          "'byte skip: -1' is read with raw data only"),
    "raw data short": (hdr("") + b"123", "asks for 8 bytes"),
    "3.6 GB declared in 8 bytes": (hdr("", sizes="60000 60000 1") + bytes(8),
                                   "asks for 3600000000 bytes"),
    "3.6 GB declared in gzip": (hdr("", sizes="60000 60000 1", encoding="gzip")
                                + gzip.compress(bytes(1000)), "more than the compressed data"),
    "past 4 GiB": (hdr("", sizes="65536 65536 1") + bytes(8), "4 GiB limit"),
    "template %s": (hdr("data file: f%d%s.raw 1 2 1"), "one %d in the template"),
    "template width 999": (hdr("data file: f%0999d.raw 1 2 1"), "one %d"),
    "template numbers overflow": (hdr("data file: f%d.raw 2147483600 2147483647 100"),
                                  "file number"),
    "SKIPLIST skip past the file": (hdr("data file: SKIPLIST", "1 a.raw", "3 b.raw"),
                                    "data file 'b.raw' (raw, 6 bytes): the header asks for 4 "
                                    "bytes after skipping 3", skipped_files),
    "SKIPLIST skip 1e300": (hdr("data file: SKIPLIST", "1 a.raw", "1e300 b.raw"),
                            "SKIPLIST line 2, '1e300', is no byte count", skipped_files),
    "SKIPLIST and byte skip": (hdr("byte skip: 1", "data file: SKIPLIST", "1 a.raw", "2 b.raw"),
                               "'byte skip' and 'data file: SKIPLIST' together", skipped_files),
    "SKIPLIST of gzip with a skip": (hdr("data file: SKIPLIST", "0 a.gz", "2 b.gz",
                                         encoding="gzip"),
                                     "SKIPLIST skips of gzip data are not read", skipped_files),
    # zlib would read bytes without a gzip header as they stand.
    "not gzip": (hdr("", encoding="gzip") + b"not gzip data at all, just text",
                 "the attached data: not a gzip stream"),
    "not bzip2": (hdr("", encoding="bzip2") + b"not bzip2 data at all, just text",
                  "the attached data: not a bzip2 stream"),
    # teem's zrl decoder turns the end of the data into 0xFF bytes, to any size.
    "zrl": (hdr("", sizes="2048 2048 1000", encoding="zrl") + b"\x01\x02",
            "'encoding': zrl is not read"),
    "space dimension 2": (hdr("space dimension: 2", "space directions: (1,0) (0,1)", "",
                              sizes="2 2") + bytes(4), "'space dimension' is 2"),
    "space without directions": (hdr("space: RAS", "") + bytes(8), "without 'space directions'"),
    "a time axis": (hdr("kinds: domain domain domain time", "", sizes="2 2 2 2") + bytes(16),
                    "unu slice"),
    "four axes, nothing to tell them": (hdr("", sizes="2 2 2 2") + bytes(16), "4 domain axes"),
    "two component axes": (hdr("kinds: list list domain domain", "", sizes="2 2 2 2") + bytes(16),
                           "not domain axes"),
    "1-D": (hdr("", sizes="8") + bytes(8), "1 domain axis"),
    "zero spacing": (hdr("spacings: 0 1 1", "") + bytes(8), "'spacings'"),
    "infinite spacing": (hdr("spacings: 1 inf 1", "") + bytes(8), "'spacings'"),
    "zero direction": (hdr("space dimension: 3", "space directions: (0,0,0) (0,1,0) (0,0,1)",
                           "") + bytes(8), "'space directions'"),
    "block type": (hdr("block size: 2", "endian: little", "", type_="block") + bytes(16),
                   "no odq primitive"),
    "block size 99999999999": (hdr("block size: 99999999999", "", type_="block") + bytes(16),
                               "'99999999999' is out of range (0 to 4294967295)"),
    "not NRRD": (b"P5\n2 2\n255\n" + bytes(4), "not a NRRD file"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_hostile_headers_are_refused(tmp_path, tool, sanitized, name):
    text, message, *setup = REFUSED[name]
    if name == "data file /dev/tty" and not os.path.exists("/dev/tty"):
        pytest.skip("no /dev/tty")
    path = tmp_path / "in.nrrd"
    if text is not None:
        path.write_bytes(text)
    for s in setup:
        s(tmp_path)
    err = run(tool, "convert", path.name, "out.odq", cwd=tmp_path, status=1,
              limit=None if sanitized else MEMORY_LIMIT)
    assert message in err
    assert not (tmp_path / "out.odq").exists()


# (header and data, the voxels expected) for headers that must be read, not refused.
def data_after_lines(d):
    (d / "d.raw").write_bytes(b"a foreign header\nof two lines\n" + bytes(range(8)))


ACCEPTED = {
    "endian Big": (hdr("endian: Big", "", type_="ushort", sizes="2 2 1") + bytes(range(8)),
                   np.frombuffer(bytes(range(8)), ">u2")),
    "line skip in a data file": (hdr("data file: d.raw", "line skip: 2"), np.arange(8),
                                 data_after_lines),
    "raw data at the end": (hdr("byte skip: -1", "") + b"junk" + bytes(range(8)), np.arange(8)),
    "gzip with a byte skip": (hdr("byte skip: 1000", "", encoding="gzip")
                              + gzip.compress(bytes(1000) + bytes(range(8))), np.arange(8)),
    # 2 MiB of zeros are some 50 bytes of bzip2, past deflate's ratio.
    "bzip2 with a byte skip": (hdr("byte skip: 2097152", "", encoding="bzip2")
                               + bz2.compress(bytes(2 << 20) + bytes(range(8))), np.arange(8)),
    "SKIPLIST": (hdr("data file: SKIPLIST", "1 a.raw", "-1 b.raw"), np.arange(8), skipped_files),
    "SKIPLIST of gzip": (hdr("data file: SKIPLIST", "0 a.gz", "0 b.gz", encoding="gzip"),
                         np.arange(8), skipped_files),
    "absolute data file": (None, np.arange(8)),
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_odd_headers_read_correctly(tmp_path, tool, sanitized, name):
    text, expected, *setup = ACCEPTED[name]
    if text is None:
        (tmp_path / "abs.raw").write_bytes(bytes(range(8)))
        text = hdr(f"data file: {tmp_path / 'abs.raw'}")
    (tmp_path / "in.nrrd").write_bytes(text)
    for s in setup:
        s(tmp_path)
    run(tool, "convert", "in.nrrd", "out.odq", "-j", 1, cwd=tmp_path,
        limit=None if sanitized else MEMORY_LIMIT)
    vol = odq.read(tmp_path / "out.odq")
    np.testing.assert_array_equal(vol.voxels.ravel(), expected.astype(vol.voxels.dtype))


# ---- What the other side cannot hold ------------------------------------------------------

def test_what_a_header_cannot_hold_is_noted(tmp_path, tool):
    """Key/values that NRRD would read as a comment, as one of its fields or as the tool's own
    key are left out with a note, and so are line breaks where NRRD has no escape; the rest
    reads back."""
    kv = ["#hash:=1", "odq unit:=7", "odq text 0x0d02:=x", "type: x:=y", "foo: bar:=z",
          "kept:=a\\nb",
          "kept:=last", "cr:=a\rb", "é:=ü"]
    run(tool, "create", "t.odq", "--phantom", "labels", "--size", 2, 2, 2, "--unit", "mm",
        "--text", "0x0DE9=" + "\n".join(kv), "--text", "0x0DE4=two\nlines é", cwd=tmp_path)
    err = run(tool, "convert", "t.odq", "t.nrrd", cwd=tmp_path)
    for key in ("#hash", "odq unit", "odq text 0x0d02", "type: x", "foo: bar"):
        assert f"key/value '{key}' is not written" in err
    assert "1 key/values repeat an earlier key" in err
    assert err.count("a line break is written as a space") == 2
    run(tool, "convert", "t.nrrd", "back.odq", cwd=tmp_path)
    back = odq.read_info(tmp_path / "back.odq")
    assert back.unit == 2
    assert back.texts[0x0DE9] == "kept:=last\ncr:=a b\né:=ü"
    assert back.texts[0x0DE4] == "two lines é"


# Headers read with a note of what the .odq does not keep as it was.
NOTED = {
    "origin past float32": (hdr("space: RAS", "space directions: (1,0,0) (0,1,0) (0,0,1)",
                                "space origin: (0.123456789,0,2)", "") + bytes(8),
                            "'space origin': the origin is float32: 0.123456789 as 0.12345679"),
    "space without an origin": (hdr("space: RAS", "space directions: (1,0,0) (0,1,0) (0,0,1)",
                                    "") + bytes(8), "no NRRD field 'space origin'"),
    "a domain axis without a spacing": (hdr("kinds: domain domain domain", "spacings: 1 nan 2",
                                            "") + bytes(8),
                                        "axis 1 (domain) has none beside the other domain axes"),
}


@pytest.mark.parametrize("name", NOTED)
def test_headers_read_with_a_note(tmp_path, tool, name):
    text, message = NOTED[name]
    (tmp_path / "in.nrrd").write_bytes(text)
    assert message in run(tool, "convert", "in.nrrd", "out.odq", cwd=tmp_path)


def test_long_headers_keep_their_key_values(tmp_path, tool):
    """200,000 key/values among as many comments (teem's own adds take minutes on them): kept
    in order, a repeated key in its first place with its last value, both ways."""
    n = 200000
    lines = "".join(f"k{i}:=v{i}\n# a comment\n" for i in range(n)) + "k5:=again\n"
    (tmp_path / "in.nrrd").write_bytes(hdr(lines) + bytes(8))
    err = run(tool, "convert", "in.nrrd", "a.odq", cwd=tmp_path)
    assert "1 key/values repeat an earlier key" in err
    kv = odq.read_info(tmp_path / "a.odq").texts[0x0DE9].split("\n")
    assert len(kv) == n and kv[5] == "k5:=again" and kv[-1] == f"k{n - 1}:=v{n - 1}"
    run(tool, "convert", "a.odq", "back.nrrd", cwd=tmp_path)
    run(tool, "convert", "back.nrrd", "b.odq", cwd=tmp_path)
    assert odq.read_info(tmp_path / "b.odq").texts[0x0DE9].split("\n") == kv
