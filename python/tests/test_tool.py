"""The odq tool and the module agree: each reads what the other wrote, and both write the
same bytes for the same volume."""
import json
import subprocess

import numpy as np
import pytest

import odq
from conftest import BIG_SHAPE


def run(tool, *args):
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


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
