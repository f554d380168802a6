"""odq.to_dask: lazy z-slabs that follow the payload's independent pieces."""
import sys

import numpy as np
import pytest

import odq
from conftest import BIG_SHAPE

SLICE_BYTES = BIG_SHAPE[1] * BIG_SHAPE[2] * 2  # 128 KiB


@pytest.mark.parametrize("layout, lz4_chunk, bounds", [
    # LZMA2 segments of 2 MiB, 16 slices.
    (("lzma", 0), None, [0, 16, 32, 48, 64, 72]),
    (("lzma", 1), None, [0, 72]),  # one stream: one piece
    # LZ4 chunks span 32 MiB of segments: this volume is one; at 4 MiB, four segments of 8
    # slices, they start at slices 32 and 64.
    (("lz4", 0), None, [0, 72]),
    (("lz4", 0), 4 << 20, [0, 32, 64, 72]),
])
def test_chunks_follow_the_pieces_and_reduce_as_numpy(big_files, big_volume, monkeypatch, layout,
                                                      lz4_chunk, bounds):
    da = pytest.importorskip("dask.array")
    if lz4_chunk:
        monkeypatch.setattr(odq._segments, "LZ4_CHUNK", lz4_chunk)
    lazy = odq.to_dask(big_files[layout])
    assert isinstance(lazy, da.Array) and lazy.dtype == big_volume.dtype
    assert list(np.cumsum((0,) + lazy.chunks[0])) == bounds
    assert lazy.chunks[1:] == ((BIG_SHAPE[1],), (BIG_SHAPE[2],))
    assert int(lazy.sum(dtype=np.uint64).compute()) == int(big_volume.sum(dtype=np.uint64))
    assert int(lazy[:, 100, :].max().compute()) == int(big_volume[:, 100, :].max())
    np.testing.assert_array_equal(lazy[60:70].compute(scheduler="threads"), big_volume[60:70])


# Slices that do not divide the target, a slice past it (cut in rows), one segment and a slice.
@pytest.mark.parametrize("shape, dtype", [((57, 211, 333), np.uint16), ((1, 1500, 1500), np.uint8),
                                          ((33, 256, 256), np.uint8)])
def test_the_lz4_grid_is_the_writers_rule(tmp_path, shape, dtype):
    # The LZMA2 resets show where the writer cut; LZ4 chunks assume the same rule.
    volume = np.arange(np.prod(shape), dtype=np.uint64).astype(dtype).reshape(shape) // 7
    odq.write(tmp_path / "v.odq", volume, codec="lzma", threads=2)
    slices, rows, slice_bytes = shape[0], shape[1], shape[1] * shape[2] * volume.itemsize
    segment = odq._segments.segment_size("lzma", slice_bytes, rows, slices)
    found = odq._segments.independent_starts(tmp_path / "v.odq", "lzma", slice_bytes, rows, slices)
    assert found == list(range(0, slice_bytes * slices, segment))


def test_components_and_raw_voxels_keep_their_trailing_axis(tmp_path):
    pytest.importorskip("dask.array")
    rgb = np.arange(4 * 5 * 6 * 3, dtype=np.uint8).reshape(4, 5, 6, 3)
    odq.write(tmp_path / "rgb.odq", rgb)
    odq.write(tmp_path / "raw.odq", rgb, primitive=0x0303 | 0x50)
    for name in ("rgb.odq", "raw.odq"):
        lazy = odq.to_dask(tmp_path / name)
        np.testing.assert_array_equal(lazy.compute(), rgb)


@pytest.mark.parametrize("after", [np.zeros((4, 5, 7), np.uint8), np.zeros((4, 5, 6), np.int8),
                                   np.zeros((8, 5, 6), np.uint8), np.zeros((2, 5, 6), np.uint8)])
def test_a_file_that_changed_is_refused(tmp_path, after):
    pytest.importorskip("dask.array")
    odq.write(tmp_path / "v.odq", np.zeros((4, 5, 6), np.uint8))
    lazy = odq.to_dask(tmp_path / "v.odq")
    odq.write(tmp_path / "v.odq", after)
    with pytest.raises(odq.Error, match="changed since the dask array was made"):
        lazy.compute()


def test_without_dask_the_error_says_what_to_install(tmp_path, monkeypatch):
    odq.write(tmp_path / "v.odq", np.zeros((4, 5, 6), np.uint8))
    monkeypatch.setitem(sys.modules, "dask", None)
    monkeypatch.setitem(sys.modules, "dask.array", None)
    with pytest.raises(ImportError, match="python3-dask"):
        odq.to_dask(tmp_path / "v.odq")
