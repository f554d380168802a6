"""odq convert to and from NIfTI-1 and NIfTI-2, checked against nibabel: its real MRI volumes
go through .odq voxel for voxel with the same affine, the header fields odq keeps come back,
and a damaged or unsupported file fails with one line that says why."""
import gzip
import pathlib
import struct
import subprocess

import numpy as np
import pytest

import odq

nib = pytest.importorskip("nibabel")
nib_testing = pytest.importorskip("nibabel.testing")
NIB_DATA = pathlib.Path(nib_testing.data_path)

FIELD_DIRECTION, FIELD_RESCALE, FIELD_KINDS = 0x0DE0, 0x0DE2, 0x0DE3
FIELD_DESCRIPTION = 0x0DE4
FIELD_INTENT, FIELD_AUX_FILE, FIELD_XFORM_CODES = 0x0DEB, 0x0DEC, 0x0DED


def run(tool, *args):
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def refused(tool, *args):
    """The message of a conversion that must fail cleanly: exit 1 and one line of the tool's
    own, with nothing from niftilib around it."""
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("odq convert: "), done.stderr
    return lines[0]


def oblique(angle=0.3):
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]]) @ np.array([[c, 0, s], [0, 1, 0],
                                                                    [-s, 0, c]])


def affine_of(direction, zooms, origin):
    a = np.eye(4)
    a[:3, :3] = direction * np.asarray(zooms)
    a[:3, 3] = origin
    return a


def xyz(vol):
    """A Volume's voxels indexed [x, y, z(, c)], as nibabel indexes them."""
    return vol.voxels.transpose(2, 1, 0, *range(3, vol.voxels.ndim))


# ---- Real volumes ---------------------------------------------------------------------------


@pytest.mark.parametrize("out_ext", [".nii", ".nii.gz"])
@pytest.mark.parametrize("name, frame", [("anatomical.nii", None), ("example4d.nii.gz", 0)])
def test_real_mri_round_trips(tmp_path, tool, name, frame, out_ext):
    """anatomical.nii is big-endian int16; example4d.nii.gz is a gzipped, oblique 4-D series."""
    src = nib.load(NIB_DATA / name)
    stored = src.dataobj.get_unscaled()
    if frame is not None:
        stored = stored[..., frame]
    run(tool, "convert", NIB_DATA / name, tmp_path / "v.odq",
        *([] if frame is None else ["--frame", frame]))
    vol = odq.read(tmp_path / "v.odq")
    np.testing.assert_array_equal(xyz(vol), stored)
    assert vol.space == "RAS" and vol.unit == 2
    np.testing.assert_allclose(vol.affine, src.affine, atol=1e-5)

    back_path = tmp_path / ("back" + out_ext)
    run(tool, "convert", tmp_path / "v.odq", back_path)
    back = nib.load(back_path)
    assert back.get_data_dtype() == stored.dtype.newbyteorder("<")
    np.testing.assert_array_equal(back.dataobj.get_unscaled(), stored)
    np.testing.assert_allclose(back.affine, src.affine, atol=1e-5)
    assert back.header.get_zooms() == pytest.approx(src.header.get_zooms()[:3])
    for key in ("sform_code", "qform_code"):
        assert back.header[key] == src.header[key]
    # FSL left bytes after the string's end in example4d's descrip.
    assert back.header["descrip"] == src.header["descrip"].tobytes().split(b"\0")[0]
    assert back.header.get_xyzt_units()[0] == "mm"


def test_a_4d_file_needs_a_frame(tmp_path, tool):
    path = NIB_DATA / "example4d.nii.gz"
    assert "--frame" in refused(tool, "convert", path, tmp_path / "v.odq")
    assert not (tmp_path / "v.odq").exists()
    run(tool, "convert", path, tmp_path / "v.odq", "--frame", 1)
    np.testing.assert_array_equal(xyz(odq.read(tmp_path / "v.odq")),
                                  nib.load(path).dataobj.get_unscaled()[..., 1])
    assert "0 to 1" in refused(tool, "convert", path, tmp_path / "w.odq", "--frame", 2)


# ---- Types ----------------------------------------------------------------------------------


def extremes(dtype):
    """A small volume of a type, holding its limits (and NaN and infinities for floats, which
    niftilib's own loader would turn to 0)."""
    vox = (np.arange(5 * 4 * 3) % 100).reshape(5, 4, 3).astype(dtype)
    flat = vox.reshape(-1)
    if dtype.kind == "f":
        flat[:6] = [np.nan, np.inf, -np.inf, -0.0, np.finfo(dtype).tiny, np.finfo(dtype).max]
    else:
        flat[:2] = [np.iinfo(dtype).min, np.iinfo(dtype).max]
    return vox


@pytest.mark.parametrize("endian", ["<", ">"])
@pytest.mark.parametrize("code", ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f4", "f8"])
def test_every_numeric_type_round_trips(tmp_path, tool, code, endian):
    dtype = np.dtype(endian + code)
    vox = extremes(dtype)
    header = nib.Nifti1Header().as_byteswapped(endian) if endian == ">" else None
    nib.save(nib.Nifti1Image(vox, np.eye(4), header=header, dtype=dtype), tmp_path / "in.nii")
    assert nib.load(tmp_path / "in.nii").header.endianness == endian

    run(tool, "convert", tmp_path / "in.nii", tmp_path / "v.odq")
    vol = odq.read(tmp_path / "v.odq")
    assert vol.voxels.dtype == dtype.newbyteorder("<")
    np.testing.assert_array_equal(xyz(vol), vox)
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "out.nii")
    back = nib.load(tmp_path / "out.nii")
    assert back.get_data_dtype() == dtype.newbyteorder("<")
    np.testing.assert_array_equal(back.dataobj.get_unscaled(), vox)


@pytest.mark.parametrize("channels", ["RGB", "RGBA"])
def test_colour_voxels_become_components(tmp_path, tool, channels):
    rgb = np.dtype([(c, "u1") for c in channels])
    plain = np.random.default_rng(3).integers(0, 256, (5, 4, 3, len(channels)), np.uint8)
    nib.save(nib.Nifti1Image(plain.view(rgb)[..., 0], np.eye(4)), tmp_path / "in.nii")
    run(tool, "convert", tmp_path / "in.nii", tmp_path / "v.odq")
    vol = odq.read(tmp_path / "v.odq")
    np.testing.assert_array_equal(xyz(vol), plain)
    assert vol.texts[FIELD_KINDS].split()[0] == channels + "-color"
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "out.nii")
    back = nib.load(tmp_path / "out.nii")
    assert back.get_data_dtype() == rgb
    np.testing.assert_array_equal(np.asanyarray(back.dataobj), plain.view(rgb)[..., 0])


def test_a_5d_vector_volume_becomes_interleaved_components(tmp_path, tool):
    # Two frames, so that the frame and the component both place the bytes read.
    data = np.arange(5 * 4 * 3 * 2 * 3, dtype=np.float32).reshape(5, 4, 3, 2, 3)
    img = nib.Nifti1Image(data, np.eye(4))
    img.header.set_intent("vector")
    nib.save(img, tmp_path / "in.nii.gz")
    run(tool, "convert", tmp_path / "in.nii.gz", tmp_path / "v.odq", "--frame", 1)
    vol = odq.read(tmp_path / "v.odq")
    np.testing.assert_array_equal(xyz(vol), data[:, :, :, 1, :])
    assert vol.texts[FIELD_KINDS].split()[0] == "vector"
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "out.nii")
    back = nib.load(tmp_path / "out.nii")
    assert back.shape == (5, 4, 3, 1, 3) and back.header.get_intent()[0] == "vector"
    np.testing.assert_array_equal(back.get_fdata()[:, :, :, 0, :], data[:, :, :, 1, :])


def patched(src, dst, version, fields):
    """A copy of a NIfTI file with header fields overwritten: {name: value}."""
    n1 = {"sizeof_hdr": (0, "i"), "dim": (40, "8h"), "datatype": (70, "h"), "bitpix": (72, "h"),
          "pixdim": (76, "8f"), "vox_offset": (108, "f"), "qform_code": (252, "h"),
          "sform_code": (254, "h"), "quatern_b": (256, "f"), "qoffset_x": (268, "f"),
          "srow_x": (280, "4f"), "magic": (344, "4s")}
    n2 = {"sizeof_hdr": (0, "i"), "magic": (4, "8s"), "datatype": (12, "h"), "bitpix": (14, "h"),
          "dim": (16, "8q"), "vox_offset": (168, "q")}
    data = bytearray(pathlib.Path(src).read_bytes())
    endian = "<" if struct.unpack_from("<i", data)[0] in (348, 540) else ">"
    for name, value in fields.items():
        offset, fmt = (n1 if version == 1 else n2)[name]
        values = value if isinstance(value, (list, tuple)) else [value]
        struct.pack_into(endian + fmt, data, offset, *values)
    pathlib.Path(dst).write_bytes(data)
    return dst


@pytest.mark.parametrize("datatype, bitpix, name", [(32, 64, "COMPLEX64"),
                                                    (1792, 128, "COMPLEX128"),
                                                    (1536, 128, "FLOAT128"), (1, 1, "BINARY")])
def test_types_without_a_primitive_are_refused(tmp_path, tool, datatype, bitpix, name):
    nib.save(nib.Nifti1Image(np.zeros((4, 4, 4), np.float64), np.eye(4)), tmp_path / "f8.nii")
    path = patched(tmp_path / "f8.nii", tmp_path / "in.nii", 1,
                   {"datatype": datatype, "bitpix": bitpix})
    message = refused(tool, "convert", path, tmp_path / "v.odq")
    assert name in message and "data type" in message


# ---- Geometry and header fields -------------------------------------------------------------


@pytest.mark.parametrize("endian", ["<", ">"])
def test_nifti2_in_and_out(tmp_path, tool, endian):
    vox = extremes(np.dtype("<f4"))
    affine = affine_of(oblique(), (0.5, 0.75, 2.0), (-12.5, 30.25, 7.0))
    header = nib.Nifti2Header().as_byteswapped(endian) if endian == ">" else None
    nib.save(nib.Nifti2Image(vox, affine, header=header), tmp_path / "in.nii")
    assert nib.load(tmp_path / "in.nii").header.endianness == endian
    run(tool, "convert", tmp_path / "in.nii", tmp_path / "v.odq")
    vol = odq.read(tmp_path / "v.odq")
    np.testing.assert_array_equal(xyz(vol), vox)
    np.testing.assert_allclose(vol.affine, affine, atol=1e-5)
    for args, header in ((["--nifti2"], nib.Nifti2Header), ([], nib.Nifti1Header)):
        out = tmp_path / f"out{len(args)}.nii.gz"
        run(tool, "convert", tmp_path / "v.odq", out, *args)
        back = nib.load(out)
        assert type(back.header) is header
        np.testing.assert_array_equal(back.dataobj.get_unscaled(), vox)
        np.testing.assert_allclose(back.affine, affine, atol=1e-5)


def test_a_size_past_nifti1_is_written_as_nifti2(tmp_path, tool):
    vox = (np.arange(40000) % 251).astype(np.uint8).reshape(1, 1, 40000)
    odq.write(tmp_path / "long.odq", vox)
    done = run(tool, "convert", tmp_path / "long.odq", tmp_path / "long.nii")
    assert "NIfTI-2" in done.stderr
    back = nib.load(tmp_path / "long.nii")
    assert type(back.header) is nib.Nifti2Header and back.shape == (40000, 1, 1)
    np.testing.assert_array_equal(np.asanyarray(back.dataobj)[:, 0, 0], vox[0, 0])


@pytest.mark.parametrize("space, world", [("LPS", [-1, -1, 1]), ("LAS", [-1, 1, 1]),
                                          ("RAS", [1, 1, 1]), ("scanner-xyz", [1, 1, 1]),
                                          (None, [1, 1, 1])])
def test_a_volume_is_written_in_ras(tmp_path, tool, space, world):
    vox = extremes(np.dtype("<i2")).transpose(2, 1, 0)
    odq.write(tmp_path / "v.odq", vox, spacing=(0.5, 0.75, 2), origin=(10, -20, 30),
              direction=oblique(), space=space, unit=2)
    expected = np.diag(world + [1]) @ odq.read(tmp_path / "v.odq").affine
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
    back = nib.load(tmp_path / "v.nii")
    np.testing.assert_allclose(back.affine, expected, atol=1e-5)
    np.testing.assert_allclose(back.get_qform(), expected, atol=1e-5)
    assert (back.header["sform_code"], back.header["qform_code"]) == (1, 1)
    np.testing.assert_array_equal(back.dataobj.get_unscaled(), vox.transpose(2, 1, 0))
    # And read back, the volume is in RAS.
    run(tool, "convert", tmp_path / "v.nii", tmp_path / "ras.odq")
    ras = odq.read(tmp_path / "ras.odq")
    assert ras.space == "RAS"
    np.testing.assert_allclose(ras.affine, expected, atol=1e-5)


def test_header_fields_round_trip(tmp_path, tool):
    vox = extremes(np.dtype("<i2"))
    affine = affine_of(oblique(), (1.5, 2, 3), (-10, 20.25, 30))
    img = nib.Nifti1Image(vox, affine)
    img.set_sform(affine, code=4)
    img.set_qform(affine, code=5)  # NIFTI_XFORM_TEMPLATE_OTHER, the last
    img.header.set_slope_inter(2.5, -3)
    img.header.set_intent("t test", (12,), name="tmap")
    img.header.set_xyzt_units("micron", "sec")
    img.header["descrip"] = b"group t, 12 dof"
    img.header["aux_file"] = b"lut.txt"
    nib.save(img, tmp_path / "in.nii")
    run(tool, "convert", tmp_path / "in.nii", tmp_path / "v.odq")
    vol = odq.read(tmp_path / "v.odq")
    assert vol.unit == 3
    assert {code: vol.texts.get(code) for code in (FIELD_RESCALE, FIELD_DESCRIPTION,
                                                   FIELD_INTENT, FIELD_AUX_FILE,
                                                   FIELD_XFORM_CODES)} == {
        FIELD_RESCALE: "2.5 -3", FIELD_DESCRIPTION: "group t, 12 dof",
        FIELD_INTENT: "3 12 0 0 tmap", FIELD_AUX_FILE: "lut.txt", FIELD_XFORM_CODES: "4 5"}

    run(tool, "convert", tmp_path / "v.odq", tmp_path / "out.nii")
    back = nib.load(tmp_path / "out.nii")
    assert (back.dataobj.slope, back.dataobj.inter) == (2.5, -3)
    np.testing.assert_array_equal(back.dataobj.get_unscaled(), vox)
    assert back.header.get_intent() == ("t test", (12.0,), "tmap")
    assert back.header.get_xyzt_units() == ("micron", "unknown")  # odq keeps no time
    assert (back.header["descrip"], back.header["aux_file"]) == (b"group t, 12 dof", b"lut.txt")
    assert (back.header["sform_code"], back.header["qform_code"]) == (4, 5)
    np.testing.assert_allclose(back.affine, affine, atol=1e-5)


def test_long_text_is_cut_between_characters(tmp_path, tool):
    texts = {FIELD_DESCRIPTION: "a" * 78 + "é", FIELD_AUX_FILE: "x" * 22 + "€",
             FIELD_INTENT: "0 0 0 0 " + "n" * 14 + "é"}
    odq.write(tmp_path / "v.odq", np.zeros((2, 2, 2), np.uint8),
              texts={k: v.encode() for k, v in texts.items()})
    done = run(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
    assert "description cut to its first 78 bytes" in done.stderr
    back = nib.load(tmp_path / "v.nii").header
    assert (back["descrip"], back["aux_file"], back["intent_name"]) == (
        b"a" * 78, b"x" * 22, b"n" * 14)


def test_a_file_without_a_transform_has_no_world(tmp_path, tool):
    img = nib.Nifti1Image(extremes(np.dtype("<u2")), None)
    img.header.set_zooms((0.5, 0.5, 3))
    nib.save(img, tmp_path / "in.nii")
    run(tool, "convert", tmp_path / "in.nii", tmp_path / "v.odq")
    vol = odq.read(tmp_path / "v.odq")
    assert (vol.space, vol.spacing, vol.origin) == (None, (0.5, 0.5, 3), (0, 0, 0))
    assert FIELD_DIRECTION not in vol.texts and FIELD_RESCALE not in vol.texts
    assert vol.texts[FIELD_XFORM_CODES] == "0 0"
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "out.nii")
    back = nib.load(tmp_path / "out.nii").header
    assert (back["sform_code"], back["qform_code"]) == (0, 0)
    assert back.get_zooms() == (0.5, 0.5, 3)


SHEARED = np.array([[1, 0, 0], [1, 1, 0], [0, 0, 1]], float)  # x along (1, 1, 0)


@pytest.mark.parametrize("direction, codes, written, note", [
    (oblique(), "0 0", (1, 1), "xform codes 0 0"),
    # A qform holds rotations only: for a shear the sform alone may place the voxels.
    (SHEARED, None, (1, 0), "not orthonormal"),
    (SHEARED, "0 0", (1, 0), "xform codes 0 0"),
    (SHEARED, "0 2", (2, 0), "not orthonormal"),
    # A half turn, where plain float rounding of the quaternion turns the axes by 1e-3.
    (np.array([[0, 1, 0], [1, 0, 0], [0, 0, 1]]), None, (1, 1), None),
])
def test_written_codes_keep_the_geometry(tmp_path, tool, direction, codes, written, note):
    texts = {} if codes is None else {FIELD_XFORM_CODES: codes.encode()}
    odq.write(tmp_path / "v.odq", np.zeros((3, 4, 5), np.int16), spacing=(0.5, 0.75, 2),
              origin=(10, -20, 30), direction=direction, texts=texts)
    expected = odq.read(tmp_path / "v.odq").affine
    done = run(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
    assert note is None or note in done.stderr
    back = nib.load(tmp_path / "v.nii")
    assert (back.header["sform_code"], back.header["qform_code"]) == written
    np.testing.assert_allclose(back.affine, expected, atol=1e-5)
    if written[1]:
        np.testing.assert_allclose(back.get_qform(), expected, atol=1e-6)
    else:
        assert not any(back.header[k] for k in ("quatern_b", "quatern_c", "quatern_d",
                                                 "qoffset_x", "qoffset_y", "qoffset_z"))


def test_the_qform_is_built_from_the_stored_values(tmp_path, tool):
    """The sizes are pixdim's magnitudes, whatever their sign, as nibabel takes them; a
    singular sform gives way to the qform, with a note."""
    affine = affine_of(oblique(), (1.5, 2, 3), (1, 2, 3))
    singular = affine.copy()
    singular[:3, 1] = singular[:3, 0]
    img = nib.Nifti1Image(np.zeros((3, 4, 5), np.int16), None)
    img.header.set_qform(affine, code=1)
    img.header["pixdim"][1:4] = [-1.5, -2, 3]
    nib.save(img, tmp_path / "negative.nii")
    img.header["pixdim"][1:4] = [1.5, 2, 3]
    img.header.set_sform(singular, code=1)
    nib.save(img, tmp_path / "singular.nii")
    for name in ("negative", "singular"):
        done = run(tool, "convert", tmp_path / f"{name}.nii", tmp_path / f"{name}.odq")
        assert ("the qform gives the geometry" in done.stderr) == (name == "singular")
        vol = odq.read(tmp_path / f"{name}.odq")
        assert vol.spacing == (1.5, 2, 3)
        np.testing.assert_allclose(vol.affine, affine, atol=1e-6)


@pytest.mark.parametrize("unit, name, factor", [(1, "meter", 1), (2, "mm", 1), (3, "micron", 1),
                                                (4, "micron", 1e-3), (5, "mm", 10),
                                                (6, "micron", 1e-4), (0, "unknown", 1),
                                                (-3, "unknown", 1)])
def test_units_without_a_nifti_code_are_converted(tmp_path, tool, unit, name, factor):
    odq.write(tmp_path / "v.odq", np.zeros((2, 3, 4), np.uint8), spacing=(0.5, 1, 2),
              origin=(1, 2, 3), unit=unit)
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
    back = nib.load(tmp_path / "v.nii")
    assert back.header.get_xyzt_units()[0] == name
    np.testing.assert_allclose(back.header.get_zooms(), np.array([0.5, 1, 2]) * factor,
                               rtol=1e-6)
    np.testing.assert_allclose(back.affine[:3, 3], np.array([1, 2, 3]) * factor, rtol=1e-6)


# ---- What is refused ------------------------------------------------------------------------


def test_what_nifti_cannot_hold_is_refused(tmp_path, tool):
    cases = {
        "rectilinear": dict(voxels=np.zeros((2, 2, 2), np.uint8),
                            voxel_sizes=([1, 2], [1, 1], [1, 3])),
        "primitive 0x0124": dict(voxels=np.zeros((2, 2, 2, 2), np.uint8), primitive=0x0124),
        "primitive 0x0133": dict(voxels=np.zeros((2, 2, 2, 1), np.uint8), primitive=0x0133),
    }
    for expected, kwargs in cases.items():
        odq.write(tmp_path / "v.odq", **kwargs)
        assert expected in refused(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
        assert not (tmp_path / "v.nii").exists()


NARROWED = [
    ("slope_to_0", dict(texts={FIELD_RESCALE: "1e-300 1e300"}), "scl_slope 1e-300 is too small"),
    ("inter_to_inf", dict(texts={FIELD_RESCALE: "2 1e300"}), "scl_inter 1e+300 is too large"),
    ("intent_p_to_inf", dict(texts={FIELD_INTENT: "3 1e300 0 0"}), "intent_p1"),
    ("intent_code_past_16_bits", dict(texts={FIELD_INTENT: "40000 0 0 0"}), "intent code 40000"),
    ("cm_size_to_inf", dict(unit=5, spacing=(3e38, 1, 1)), "pixdim[1] (cm as mm)"),
    ("angstrom_size_to_subnormal", dict(unit=6, spacing=(1, 1e-36, 1)),
     "pixdim[2] (angstrom as um)"),
    ("cm_origin_to_inf", dict(unit=5, origin=(0, 0, 3e38)), "srow_z[3] (cm as mm)"),
]


@pytest.mark.parametrize("kwargs, expected", [pytest.param(k, e, id=i) for i, k, e in NARROWED])
def test_what_float32_cannot_hold_is_refused_for_nifti1(tmp_path, tool, kwargs, expected):
    """NIfTI-2 keeps the values (64-bit floats, a 32-bit intent code) and reads them back."""
    texts = {code: text.encode() for code, text in kwargs.pop("texts", {}).items()}
    odq.write(tmp_path / "v.odq", np.zeros((2, 2, 2), np.int16), texts=texts, **kwargs)
    message = refused(tool, "convert", tmp_path / "v.odq", tmp_path / "v.nii")
    assert expected in message and "--nifti2" in message
    assert not (tmp_path / "v.nii").exists()
    run(tool, "convert", tmp_path / "v.odq", tmp_path / "v2.nii", "--nifti2")
    if texts:
        run(tool, "convert", tmp_path / "v2.nii", tmp_path / "back.odq")
        back = odq.read(tmp_path / "back.odq").texts
        for code, text in texts.items():
            assert [float(w) for w in back[code].split()] == [float(w) for w in text.split()]


N1_FAULTS = [
    ("dim0_zero", {"dim": [0, 4, 4, 4, 1, 1, 1, 1]}, "dim[0] is 0"),
    ("dim0_eight", {"dim": [8, 4, 4, 4, 1, 1, 1, 1]}, "dim[0] is 8"),
    ("dim_zero", {"dim": [3, 4, 0, 4, 1, 1, 1, 1]}, "dim[2] is 0"),
    ("dim_negative", {"dim": [3, 4, 4, -5, 1, 1, 1, 1]}, "dim[3] is -5"),
    ("over_4_gib", {"dim": [3, 30000, 30000, 30000, 1, 1, 1, 1]}, "4 GiB"),
    ("six_d", {"dim": [6, 4, 4, 2, 1, 1, 2, 1]}, "6-D"),
    ("too_many_components", {"dim": [5, 1, 1, 1, 1, 300, 1, 1]}, "255"),
    ("pair_header", {"magic": b"ni1\0"}, ".hdr/.img"),
    ("analyze", {"magic": b"\0\0\0\0"}, "ANALYZE"),
    ("header_size", {"sizeof_hdr": 1000}, "no NIfTI-1 or NIfTI-2 header"),
    ("magic_of_nifti2", {"magic": b"n+2\0"}, "magic does not match its header size 348"),
    # niftilib puts the voxels at 348 for an offset it cannot use, inside the extension flag.
    ("offset_in_header", {"vox_offset": 348}, "vox_offset 348 must be a whole number, at least"),
    ("offset_nan", {"vox_offset": np.nan}, "vox_offset nan"),
    ("offset_fraction", {"vox_offset": 352.5}, "vox_offset 352.5"),
    ("offset_past_end", {"vox_offset": 1e18}, "vox_offset 1e+18 lies past the end"),
    # niftilib makes up an identity, 0 or 1 for these.
    ("srow_nan", {"srow_x": [np.nan, 0, 0, 0]}, "srow_x[0] is nan"),
    ("quatern_nan", {"sform_code": 0, "qform_code": 1, "quatern_b": np.nan}, "quatern_b is nan"),
    ("qoffset_inf", {"sform_code": 0, "qform_code": 1, "qoffset_x": np.inf}, "qoffset_x is inf"),
    ("qform_size_0", {"sform_code": 0, "qform_code": 1, "pixdim": [1, 0, 1, 1, 1, 1, 1, 1]},
     "pixdim[1] is 0"),
    ("size_inf", {"sform_code": 0, "pixdim": [1, 1, 1, np.inf, 1, 1, 1, 1]}, "pixdim[3] is inf"),
]
N2_FAULTS = [
    ("n2_axis_past_2_32", {"dim": [3, 1 << 40, 1, 1, 1, 1, 1, 1]}, "2^32"),
    ("n2_huge_frames", {"dim": [4, 4, 4, 4, 1 << 61, 1, 1, 1]}, "too large"),
    ("n2_dim_negative", {"dim": [3, 4, -1, 4, 1, 1, 1, 1]}, "dim[2] is -1"),
    ("n2_magic_of_nifti1", {"magic": b"n+1\0\0\0\0\0"}, "magic does not match its header size 540"),
    ("n2_offset_negative", {"vox_offset": -5}, "vox_offset -5 must be a whole number, at least"),
]


@pytest.mark.parametrize("endian", ["<", ">"])
@pytest.mark.parametrize("version, fields, expected",
                         [pytest.param(1, f, e, id=i) for i, f, e in N1_FAULTS] +
                         [pytest.param(2, f, e, id=i) for i, f, e in N2_FAULTS])
def test_damaged_headers_are_refused_before_the_voxels(tmp_path, tool, endian, version, fields,
                                                       expected):
    image = nib.Nifti1Image if version == 1 else nib.Nifti2Image
    header = image.header_class().as_byteswapped(endian) if endian == ">" else None
    nib.save(image(np.zeros((4, 4, 4), np.uint8), np.eye(4), header=header),
             tmp_path / "good.nii")
    path = patched(tmp_path / "good.nii", tmp_path / "bad.nii", version, fields)
    assert expected in refused(tool, "convert", path, tmp_path / "v.odq")
    assert not (tmp_path / "v.odq").exists()


def test_truncated_and_missing_files_fail_cleanly(tmp_path, tool):
    whole = (NIB_DATA / "anatomical.nii").read_bytes()
    (tmp_path / "half.nii").write_bytes(whole[:len(whole) // 2])
    (tmp_path / "short.nii").write_bytes(whole[:200])
    packed = gzip.compress(whole)
    (tmp_path / "half.nii.gz").write_bytes(packed[:len(packed) // 2])
    for name, expected in (("half.nii", "truncated"), ("half.nii.gz", "truncated"),
                           ("short.nii", "no NIfTI-1 or NIfTI-2 header"),
                           ("missing.nii", "cannot open")):
        message = refused(tool, "convert", tmp_path / name, tmp_path / "v.odq")
        assert expected in message and name in message
        assert not (tmp_path / "v.odq").exists()
