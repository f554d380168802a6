"""The odq tool and the module agree: each reads what the other wrote, and both write the
same bytes for the same volume."""
import json
import os
import re
import subprocess

import numpy as np
import pytest

import odq
from conftest import BIG_SHAPE


def run(tool, *args):
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def run_utf8(tool, *args):
    """Standard output, which must be well-formed UTF-8 whatever bytes the file holds."""
    done = subprocess.run([tool, *args], capture_output=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("utf-8")


# Bytes of every kind a strict decoder refuses, and well-formed text to keep as it is.
ODD_TEXTS = [
    b"\xc0\xaf",  # "/" overlong in two bytes
    b"\xe0\x80\xaf",  # ... in three
    b"\xf0\x80\x80\xaf",  # ... in four
    b"\xed\xa0\x80",  # a surrogate
    b"\xf4\x90\x80\x80",  # above U+10FFFF
    b"\xf7\xbf\xbf\xbf",  # a lead byte no code point has
    b"a\xe2\x82",  # cut short at the end
    b"a\x80b\xc3(",  # a lone continuation byte, a lead byte without one
    b"Latin-1 \xc3 is not \xe9",
    "café € 😀 \u2028".encode(),
    b"\x1b[2J\x7f\xc2\x9b",  # C0, DEL and C1 controls: escaped, not replaced
]


@pytest.mark.parametrize("raw", ODD_TEXTS)
def test_info_output_is_utf8_and_keeps_the_bytes(tmp_path, tool, raw):
    path = tmp_path / "t.odq"
    odq.write(path, np.zeros((1, 1, 1), np.uint8), texts={0x0DE4: raw, 0x0D10: raw})
    info = json.loads(run_utf8(tool, "info", "--json", path))
    # As decoders replace them: one U+FFFD for each longest start of a sequence.
    shown = raw.decode("utf-8", "replace")
    assert info["geometry"]["description"] == shown
    well_formed = shown.encode() == raw
    for field in info["texts"]:
        assert field["text"] == shown
        assert ("text_hex" in field) != well_formed
        assert bytes.fromhex(field.get("text_hex", raw.hex())) == raw
    text = run_utf8(tool, "info", path)
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), text
    assert "\ufffd" not in text  # the text output shows the bytes themselves, as \xNN


def test_info_names_a_path_of_any_bytes(tmp_path, tool):
    path = os.path.join(os.fsencode(tmp_path), b"odd\xff\x1b[2J.odq")
    odq.write(tmp_path / "t.odq", np.zeros((1, 1, 1), np.uint8))
    os.rename(tmp_path / "t.odq", path)
    info = json.loads(run_utf8(tool, "info", "--json", path))
    assert info["file"] == path.decode("utf-8", "replace")
    assert bytes.fromhex(info["file_hex"]) == path
    first = run_utf8(tool, "info", path).splitlines()[0]
    assert first == "file           " + os.fsdecode(tmp_path) + "/odd\\xff\\x1b[2J.odq"


@pytest.mark.parametrize("codec", ["lzma", "lz4"])
@pytest.mark.parametrize("threads", [1, 0])
def test_tool_and_module_write_the_same_bytes(tmp_path, tool, big_volume, codec, threads):
    raw = tmp_path / "v.raw"
    big_volume.tofile(raw)
    nz, ny, nx = BIG_SHAPE
    run(tool, "create", tmp_path / "tool.odq", "--raw", raw, "--size", nx, ny, nz,
        "--type", "u16", "--spacing", 0.5, 0.5, 1.25, "--origin", -16, 8, 2.5, "--unit", -3,
        "--extra", 7, "--text", "0x0D01=patient 42", "--codec", codec, "-j", threads)
    odq.write(tmp_path / "py.odq", big_volume, spacing=(0.5, 0.5, 1.25), origin=(-16, 8, 2.5),
              unit=-3, extra=7, texts={0x0D01: "patient 42"}, codec=codec, threads=threads)
    assert (tmp_path / "py.odq").read_bytes() == (tmp_path / "tool.odq").read_bytes()


def test_module_reads_what_the_tool_writes(tmp_path, tool):
    path = tmp_path / "ct.odq"
    run(tool, "create", path, "--phantom", "ct", "--size", 40, 32, 24, "--spacing", 0.7, 0.7, 2,
        "--origin", 1, 2, 3, "--text",
        "0x0D05=café")
    run(tool, "extract", path, "-o", tmp_path / "ct.raw")
    vol = odq.read(path)
    expected = np.fromfile(tmp_path / "ct.raw", "<u2").reshape(24, 32, 40)
    np.testing.assert_array_equal(vol.voxels, expected)
    info = json.loads(run(tool, "info", "--json", path))
    assert list(vol.shape) == info["resolution"] and vol.primitive == info["primitive"]["code"]
    assert list(vol.spacing) == pytest.approx(info["grid"]["voxel_size"])
    assert list(vol.origin) == info["grid"]["origin"]
    assert vol.texts == {0x0D05: "café"}


def test_tool_reads_what_the_module_writes(tmp_path, tool):
    voxels = np.arange(3 * 4 * 5 * 3, dtype=np.float32).reshape(3, 4, 5, 3) - 20
    sizes = ([1, 2, 3, 4, 5], [0.5] * 4, [2, 2, 4])
    path = tmp_path / "py.odq"
    odq.write(path, voxels, voxel_sizes=sizes, codec="lz4")
    run(tool, "verify", path)
    run(tool, "extract", path, "-o", tmp_path / "py.raw")
    assert (tmp_path / "py.raw").read_bytes() == voxels.astype("<f4").tobytes()
    info = json.loads(run(tool, "info", "--json", path))
    assert info["primitive"]["type"] == "f32" and info["primitive"]["components"] == 3
    assert info["grid"]["type"] == "rectilinear"


def test_dask_chunks_match_the_tool_segment_count(tool, big_files):
    pytest.importorskip("dask.array")
    for layout in (("lzma", 1), ("lzma", 0)):
        info = json.loads(run(tool, "info", "--json", big_files[layout]))
        assert len(odq.to_dask(big_files[layout]).chunks[0]) == info["lzma2"]["segments"]
