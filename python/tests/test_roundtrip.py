"""What odq.write stores, odq.read gives back: voxels, dtype, geometry and text fields."""
import numpy as np
import pytest

import odq
from conftest import BIG_SHAPE, patterned

SHAPE = (5, 6, 7)  # nz, ny, nx

# dtype, primitive code in the tool's convention (bits 4-7: 0 unsigned, 1 signed, 2 float)
DTYPES = [
    ("u1", 0x0103), ("i1", 0x0113), ("u2", 0x0104), ("i2", 0x0114), ("u4", 0x0105),
    ("i4", 0x0115), ("u8", 0x0106), ("i8", 0x0116), ("f2", 0x0124), ("f4", 0x0125),
    ("f8", 0x0126),
]


def extremes(dtype):
    """A volume that holds the dtype's extremes (and NaN and infinities for floats)."""
    dtype = np.dtype(dtype)
    info = np.finfo(dtype) if dtype.kind == "f" else np.iinfo(dtype)
    voxels = np.linspace(0, 1, np.prod(SHAPE)).reshape(SHAPE) * 100
    voxels = voxels.astype(dtype)
    flat = voxels.reshape(-1)
    flat[:2] = info.min, info.max
    if dtype.kind == "f":
        flat[2:5] = np.nan, np.inf, -np.inf
    return voxels


@pytest.mark.parametrize("codec", ["lzma", "lz4"])
@pytest.mark.parametrize("dtype, primitive", DTYPES)
def test_every_dtype_round_trips(tmp_path, dtype, primitive, codec):
    voxels = extremes(dtype)
    path = tmp_path / "v.odq"
    odq.write(path, voxels, codec=codec)
    vol = odq.read(path)
    assert vol.primitive == primitive
    assert vol.voxels.dtype == np.dtype(dtype).newbyteorder("<")
    assert vol.voxels.shape == SHAPE and vol.voxels.flags.c_contiguous
    np.testing.assert_array_equal(vol.voxels, voxels)
    assert vol.shape == (7, 6, 5) and vol.z == (0, 5)
    assert vol.compression == codec


@pytest.mark.parametrize("dtype, components, primitive", [
    ("f4", 3, 0x0325), ("u1", 4, 0x0403), ("i2", 255, 0xFF14), ("u2", 1, 0x0104)])
def test_components_are_a_trailing_axis(tmp_path, dtype, components, primitive):
    voxels = np.arange(np.prod(SHAPE) * components).reshape(SHAPE + (components,))
    voxels = voxels.astype(dtype)
    odq.write(tmp_path / "v.odq", voxels)
    vol = odq.read(tmp_path / "v.odq")
    assert vol.primitive == primitive
    # One component written as (nz, ny, nx, 1) comes back as (nz, ny, nx).
    np.testing.assert_array_equal(vol.voxels, voxels.reshape(vol.voxels.shape))
    assert vol.voxels.shape == (SHAPE if components == 1 else voxels.shape)
    # voxels[z, y, x] is the voxel at x, y, z: x varies fastest in the file.
    assert vol.voxels[1, 2, 3].tobytes() == voxels[1, 2, 3].tobytes()


@pytest.mark.parametrize("primitive, voxel_bytes", [
    (0x0107, 16),  # one 128-bit component
    (0x020A, 256),  # two 1024-bit components
    (0x0134, 2),  # 16-bit components of a kind the tool does not know
    (0x0123, 1),  # an 8-bit float
    (0x0106 | 0xF0, 8),
])
def test_other_primitives_are_raw_bytes(tmp_path, primitive, voxel_bytes):
    raw = np.random.default_rng(7).integers(0, 256, SHAPE + (voxel_bytes,), dtype=np.uint8)
    odq.write(tmp_path / "v.odq", raw, primitive=primitive)
    vol = odq.read(tmp_path / "v.odq")
    assert vol.primitive == primitive
    assert vol.voxels.dtype == np.uint8 and vol.voxels.shape == raw.shape
    np.testing.assert_array_equal(vol.voxels, raw)
    # And they write back unchanged.
    odq.write(tmp_path / "again.odq", vol.voxels, primitive=vol.primitive)
    assert (tmp_path / "again.odq").read_bytes() == (tmp_path / "v.odq").read_bytes()


def test_an_explicit_primitive_names_the_kind_of_typed_voxels(tmp_path):
    voxels = np.arange(np.prod(SHAPE), dtype=np.uint16).reshape(SHAPE)
    odq.write(tmp_path / "v.odq", voxels, primitive=0x0104 | 0x30)
    assert odq.read(tmp_path / "v.odq").primitive == 0x0134


def test_geometry_and_fields_round_trip(tmp_path):
    texts = {0x0D00: "", 0x0D01: "patient 42 — Zoë", 0x0DFF: "a\nb\tc",
             0x0D10: b"\xff\xfe not UTF-8 \xc3"}
    voxels = np.ones(SHAPE, np.int16)
    odq.write(tmp_path / "v.odq", voxels, spacing=(0.5, 0.25, 1.5), origin=(-16, 8.5, 1e-3),
              unit=-3, extra=255, texts=texts, codec="lz4")
    for vol in (odq.read(tmp_path / "v.odq"), odq.read_info(tmp_path / "v.odq")):
        assert vol.spacing == (0.5, 0.25, 1.5)
        assert [list(s) for s in vol.voxel_sizes] == [[0.5], [0.25], [1.5]]
        assert all(s.dtype == np.float32 for s in vol.voxel_sizes)
        assert vol.origin == (-16.0, 8.5, float(np.float32(1e-3)))
        assert (vol.unit, vol.extra, vol.compression) == (-3, 255, "lz4")
        assert list(vol.texts) == [0x0D00, 0x0D01, 0x0DFF, 0x0D10]
        assert vol.texts[0x0D01] == texts[0x0D01]
        assert vol.texts[0x0D10].encode("utf-8", "surrogateescape") == texts[0x0D10]
    assert vol.voxels is None and vol.shape == (7, 6, 5)
    # Text that is not UTF-8 survives a second round trip as str.
    odq.write(tmp_path / "again.odq", voxels, texts=vol.texts)
    assert odq.read_info(tmp_path / "again.odq").texts == vol.texts


def test_defaults_are_a_unit_grid_at_zero(tmp_path):
    odq.write(tmp_path / "v.odq", np.zeros(SHAPE, np.uint8))
    vol = odq.read_info(tmp_path / "v.odq")
    assert (vol.spacing, vol.origin, vol.unit, vol.extra, vol.texts, vol.compression) == (
        (1.0, 1.0, 1.0), (0.0, 0.0, 0.0), 0, 0, {}, "lzma")


def test_a_volume_grid_passes_on_whole(tmp_path):
    # spacing= and voxel_sizes= of a Volume, regular or rectilinear, describe its grid again.
    odq.write(tmp_path / "r.odq", np.zeros(SHAPE, np.uint8), spacing=(0.5, 2, 3))
    odq.write(tmp_path / "l.odq", np.zeros(SHAPE, np.uint8),
              voxel_sizes=([1] * 7, [2] * 6, [3] * 5))
    for name in ("r.odq", "l.odq"):
        vol = odq.read(tmp_path / name)
        odq.write(tmp_path / "copy.odq", vol.voxels, spacing=vol.spacing,
                  voxel_sizes=vol.voxel_sizes)
        assert (tmp_path / "copy.odq").read_bytes() == (tmp_path / name).read_bytes()


def test_rectilinear_grid_round_trips(tmp_path):
    sizes = [np.linspace(0.5, 1.5, 7), [1, 2, 3, 4, 5, 6], np.float32([0.1] * 5)]
    odq.write(tmp_path / "v.odq", np.zeros(SHAPE, np.float32), voxel_sizes=sizes)
    vol = odq.read(tmp_path / "v.odq")
    assert vol.spacing is None
    for got, want in zip(vol.voxel_sizes, sizes):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, np.float32(want))


@pytest.mark.parametrize("make", [
    lambda v: v.astype(">u2"),  # big-endian
    lambda v: np.asfortranarray(v),  # Fortran order
    lambda v: np.ascontiguousarray(np.repeat(v, 2, axis=1))[:, ::2],  # a strided view
    lambda v: v.tolist(),  # not an array at all (becomes int64)
])
def test_byte_and_memory_order_are_converted(tmp_path, make):
    voxels = np.arange(np.prod(SHAPE), dtype=np.uint16).reshape(SHAPE)
    odq.write(tmp_path / "v.odq", make(voxels))
    np.testing.assert_array_equal(odq.read(tmp_path / "v.odq").voxels, voxels)


@pytest.mark.parametrize("codec", ["lzma", "lz4"])
def test_big_volume_in_every_layout(big_files, big_volume, codec):
    for threads in (1, 2, 0):
        for read_threads in (1, 0):
            vol = odq.read(big_files[codec, threads], threads=read_threads)
            np.testing.assert_array_equal(vol.voxels, big_volume)
    # Written in segments, the bytes are the same for every thread count from 2 up.
    assert big_files[codec, 2].read_bytes() == big_files[codec, 0].read_bytes()
    assert big_files[codec, 1].read_bytes() != big_files[codec, 2].read_bytes()


@pytest.mark.parametrize("layout", [("lzma", 1), ("lzma", 0), ("lz4", 1), ("lz4", 0)])
def test_slabs_equal_their_share_of_the_whole(big_files, big_volume, layout):
    nz = BIG_SHAPE[0]
    # First, middle and last slice; a slab across segment boundaries (LZMA2 every 16 slices,
    # LZ4 every 8: a slice here is 128 KiB); open ends; the whole volume.
    for z in [(0, 1), (nz // 2, nz // 2 + 1), (nz - 1, nz), (30, 66), (None, 3), (70, None),
              (0, nz)]:
        vol = odq.read(big_files[layout], z=z)
        begin, end = (z[0] or 0), (nz if z[1] is None else z[1])
        assert vol.z == (begin, end) and vol.shape == BIG_SHAPE[::-1]
        np.testing.assert_array_equal(vol.voxels, big_volume[begin:end])


@pytest.mark.parametrize("z, error", [
    ((3, 3), ValueError), ((5, 2), ValueError), ((-1, 2), ValueError), ((0, 6), ValueError),
    ((0,), TypeError), (4, TypeError), ((0.5, 2), TypeError), (range(1, 3), TypeError),
    ({1, 3}, TypeError), ("ab", TypeError)])
def test_bad_slabs_are_refused(tmp_path, z, error):
    odq.write(tmp_path / "v.odq", patterned(SHAPE))
    with pytest.raises(error):
        odq.read(tmp_path / "v.odq", z=z)
    if error is TypeError:  # judged before any file is opened
        with pytest.raises(error):
            odq.read(tmp_path / "missing.odq", z=z)
