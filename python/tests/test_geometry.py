"""Direction, space, affine and unit name, as docs/conventions.md defines them."""
import json
import logging
import math
import os
import subprocess

import numpy as np
import pytest

import odq

SHAPE = (4, 5, 6)  # nz, ny, nx
VOXELS = np.arange(np.prod(SHAPE), dtype=np.uint16).reshape(SHAPE)
SPACES = ["RAS", "LAS", "LPS", "scanner-xyz", "3D-right-handed", "3D-left-handed"]
NRRD_SPACES = ["right-anterior-superior", "left-anterior-superior", "left-posterior-superior",
               "scanner-xyz", "3D-right-handed", "3D-left-handed"]


def rotation(a, b, c):
    """Rotations about z, then y, then x: an oblique orthonormal frame."""
    ca, sa, cb, sb, cc, sc = (f(t) for t in (a, b, c) for f in (math.cos, math.sin))
    z = np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]])
    y = np.array([[cb, 0, sb], [0, 1, 0], [-sb, 0, cb]])
    x = np.array([[1, 0, 0], [0, cc, -sc], [0, sc, cc]])
    return x @ y @ z


def unit_columns(m):
    m = np.asarray(m, float)
    m = m / np.abs(m).max(axis=0)  # so that the squares of 1e300 do not overflow
    return m / np.linalg.norm(m, axis=0)


def write_read(path, **options):
    odq.write(path, VOXELS, **options)
    return odq.read(path)


DIRECTIONS = [
    rotation(0.3, -0.7, 1.1),
    rotation(0.3, -0.7, 1.1) * [2.0, 0.5, 3.0],  # scaled columns: the grid keeps the sizes
    [[1, 1, 0], [0, 1, 0], [0, 0, -1]],  # sheared and left-handed, as nested lists
    np.diag([-1.0, -1.0, 1.0]),  # RAS to LPS
]
SPACE_NAMES = list(dict.fromkeys(list(zip(SPACES, SPACES)) + list(zip(NRRD_SPACES, SPACES))
                                 + [("ras", "RAS"), ("Left-Posterior-Superior", "LPS")]))


# Each name of a space with one of the directions in turn.
@pytest.mark.parametrize("space, short, direction", [
    (space, short, DIRECTIONS[i % len(DIRECTIONS)]) for i, (space, short) in
    enumerate(SPACE_NAMES)], ids=[space for space, _ in SPACE_NAMES])
def test_direction_and_space_round_trip(tmp_path, space, short, direction):
    first = tmp_path / "first.odq"
    vol = write_read(first, spacing=(0.5, 0.75, 2.5), origin=(-10, 4.25, 7), unit=2,
                     direction=direction, space=space)
    assert vol.space == short and vol.texts[0x0DE1] == short
    assert vol.direction.dtype == np.float64 and vol.direction.shape == (3, 3)
    np.testing.assert_allclose(vol.direction, unit_columns(direction), rtol=0, atol=1e-15)
    for got in (odq.read_info(first), odq.read(first, z=(1, 2))):
        assert got.space == short and np.array_equal(got.direction, vol.direction)
        assert np.array_equal(got.affine, vol.affine)
    # What a Volume says writes the same file again, and so does the field given twice.
    again = tmp_path / "again.odq"
    for texts in (None, vol.texts):
        odq.write(again, vol.voxels, spacing=vol.spacing, origin=vol.origin, unit=vol.unit,
                  direction=vol.direction, space=vol.space, texts=texts)
        assert again.read_bytes() == first.read_bytes()


def test_the_affine_maps_x_y_z_indices_to_voxel_centres(tmp_path):
    quarter = [[0, -1, 0], [1, 0, 0], [0, 0, 1]]  # x index along world y, y along world -x
    vol = write_read(tmp_path / "v.odq", spacing=(0.5, 2, 3), origin=(10, 20, 30),
                     direction=quarter)
    assert vol.affine.dtype == np.float64
    np.testing.assert_array_equal(vol.affine, [[0, -2, 0, 10], [0.5, 0, 0, 20], [0, 0, 3, 30],
                                               [0, 0, 0, 1]])
    # Voxel x=3, y=1, z=2: 1.5 along world y, 2 along world -x, 6 along world z.
    np.testing.assert_array_equal(vol.affine @ [3, 1, 2, 1], [8, 21.5, 36, 1])
    assert vol.voxels[2, 1, 3] == VOXELS[2, 1, 3]


def test_nibabel_finds_each_voxel_where_the_formula_puts_it(tmp_path):
    nib = pytest.importorskip("nibabel")
    direction = rotation(0.3, -0.7, 1.1)
    spacing, origin = (0.5, 0.75, 2.5), (-10, 4.25, 7)
    marked = np.zeros(SHAPE, np.uint8)
    for x, y, z in [(0, 0, 0), (5, 0, 0), (0, 4, 0), (0, 0, 3), (5, 4, 3), (2, 3, 1)]:
        marked[z, y, x] = 1
    odq.write(tmp_path / "v.odq", marked, spacing=spacing, origin=origin, direction=direction)
    vol = odq.read(tmp_path / "v.odq")
    origin32 = np.float32(origin).astype(float)
    for z, y, x in np.argwhere(vol.voxels):
        centre = origin32 + direction @ (np.float32(spacing) * [x, y, z])
        np.testing.assert_allclose(nib.affines.apply_affine(vol.affine, [x, y, z]), centre,
                                   rtol=0, atol=1e-12)
    # nibabel indexes [x, y, z]: the same array transposed, under the same affine.
    img = nib.Nifti1Image(vol.voxels.transpose(2, 1, 0), vol.affine)
    assert img.header.get_zooms() == pytest.approx(spacing)
    np.testing.assert_allclose(nib.affines.apply_affine(img.affine, [5, 4, 3]),
                               vol.affine[:3] @ [5, 4, 3, 1], rtol=0, atol=1e-12)


def test_a_plain_file_has_the_identity_and_no_space(tmp_path):
    path = tmp_path / "plain.odq"
    vol = write_read(path, spacing=(0.5, 2, 3), origin=(1, 2, 3))
    assert vol.texts == {} and vol.space is None and vol.unit_name is None
    np.testing.assert_array_equal(vol.direction, np.eye(3))
    np.testing.assert_array_equal(vol.affine, [[0.5, 0, 0, 1], [0, 2, 0, 2], [0, 0, 3, 3],
                                               [0, 0, 0, 1]])
    # The identity is what no field means: passing it on adds none.
    odq.write(tmp_path / "copy.odq", vol.voxels, spacing=vol.spacing, origin=vol.origin,
              direction=vol.direction, space=vol.space)
    assert (tmp_path / "copy.odq").read_bytes() == path.read_bytes()


def test_a_rectilinear_grid_keeps_its_direction_but_has_no_affine(tmp_path):
    sizes = ([1, 2, 3, 4, 5, 6], [0.5] * 5, [2, 2, 4, 4])
    vol = write_read(tmp_path / "v.odq", voxel_sizes=sizes, direction=np.diag([-1, -1, 1]),
                     space="LPS")
    assert vol.affine is None and vol.spacing is None and vol.space == "LPS"
    np.testing.assert_array_equal(vol.direction, np.diag([-1.0, -1, 1]))


@pytest.mark.parametrize("unit, name", [(0, None), (1, "m"), (2, "mm"), (3, "um"), (4, "nm"),
                                        (5, "cm"), (6, "angstrom"), (7, None), (-2, None)])
def test_unit_names(tmp_path, unit, name):
    assert write_read(tmp_path / "v.odq", unit=unit).unit_name == name


@pytest.mark.parametrize("direction, text", [
    # Numbers as the tool writes them: the fewest digits, "1" rather than "1.0".
    ([[0.6, -0.8, 0], [0.8, 0.6, 0], [0, 0, 1]], "0.6 0.8 0 -0.8 0.6 0 0 0 1"),
    ([[1, 0, 0], [1e-20, 1, 0], [0, 0, -1]], "1 1e-20 0 0 1 0 0 0 -1"),
    ([[0, 0, 1], [0, 1, 0], [1, 0, 0]], "0 0 1 0 1 0 1 0 0"),
    # Columns far from unit length, even past what their squares can hold, are divided
    # by their lengths.
    (np.diag([2.0, 4.0, -1e-200]), "1 0 0 0 1 0 0 0 -1"),
    (np.diag([1e300, -1e300, 1e-300]), "1 0 0 0 -1 0 0 0 1"),
    (rotation(0.3, -0.7, 1.1).T * 3, None),
], ids=["3-4-5", "tiny", "swapped", "small", "huge", "any"])
def test_direction_is_written_as_unit_vectors_in_shortest_form(tmp_path, direction, text):
    vol = write_read(tmp_path / "v.odq", direction=direction)
    np.testing.assert_allclose(vol.direction, unit_columns(direction), rtol=0, atol=1e-15)
    if text is None:  # each number reads back to the same float64
        text = " ".join(repr(c) for c in vol.direction.T.ravel())
    assert vol.texts == {0x0DE0: text}


# Fields as another program may have written them: read as the tool reads them.
@pytest.mark.parametrize("texts, direction, space, problem", [
    ({0x0DE0: " 2 0 0\t0 0.5 0\n0 0 1e2 "}, np.eye(3), None, None),
    ({0x0DE0: "0x1p1 0 0 0 +1 0 0 0 1.", 0x0DE1: "SCANNER-XYZ"}, np.eye(3), "scanner-xyz", None),
    ({0x0DE0: "0 -1 0 1 0 0 0 0 1", 0x0DE1: "LPS"}, [[0, 1, 0], [-1, 0, 0], [0, 0, 1]], "LPS",
     None),
    ({0x0DE0: "1 0 0 0 1 0 0 0"}, None, None, "9 numbers expected, found 8 words"),
    ({0x0DE0: "1 0 0 0 1 0 0 0 1 0"}, None, None, "found 10 words"),
    ({0x0DE0: "1 0 0 0 1 0 0 0 nan"}, None, None, "'nan' is no finite number"),
    ({0x0DE0: "1 0 0 0 1 0 0 0 1e400"}, None, None, "'1e400' is no finite number"),
    ({0x0DE0: "1 0 0 0 1 0 0 0 1_0"}, None, None, "'1_0' is no finite number"),
    ({0x0DE0: "1,0,0 0,1,0 0,0,1", 0x0DE1: "RAS"}, None, "RAS", "found 3 words"),
    ({0x0DE0: "1 0 0 0 0 0 0 0 1"}, None, None, "the y vector is 0"),
    ({0x0DE0: "1e200 0 0 0 1 0 0 0 1e-200"}, np.eye(3), None, None),  # squares out of range
    ({0x0DE0: "1 0 0 1 1e-7 0 0 0 1"}, None, None, "do not span space"),
    ({0x0DE1: "ras"}, np.eye(3), "RAS", None),
    ({0x0DE1: "RAS "}, np.eye(3), None, "unknown space 'RAS '"),
    ({0x0DE1: "right anterior superior"}, np.eye(3), None, "unknown space"),
    ({0x0DE1: "ＲＡＳ"}, np.eye(3), None, "unknown space"),
])
def test_fields_of_other_writers(tmp_path, caplog, texts, direction, space, problem):
    path = tmp_path / "v.odq"
    with caplog.at_level(logging.WARNING, logger="odq"):
        vol = write_read(path, spacing=(1, 2, 3), texts=texts)
    np.testing.assert_array_equal(vol.voxels, VOXELS)
    assert vol.space == space
    if direction is None:
        # Unknown axes, not the identity: nothing to place the voxels with.
        assert vol.direction is None and vol.affine is None
    else:
        np.testing.assert_array_equal(vol.direction, direction)
        np.testing.assert_array_equal(vol.affine[:3, :3], vol.direction * [1, 2, 3])
    warnings = [r.getMessage() for r in caplog.records if r.name == "odq"]
    if problem is None:
        assert warnings == []
    else:
        assert len(warnings) == 1 and problem in warnings[0] and str(path) in warnings[0]
        assert "text field 0x0de" in warnings[0]
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="odq"):
            assert odq.read_info(path).space == space
        assert len(caplog.records) == 1
    assert vol.texts == texts  # kept as they were, and written back so


ONES = np.ones(SHAPE, np.uint8)


@pytest.mark.parametrize("options, error, words", [
    ({"direction": np.eye(2)}, ValueError, "shape (3, 3)"),
    ({"direction": np.eye(3).ravel()}, ValueError, "shape (3, 3)"),
    ({"direction": [[1, 0, 0], [0, 1, 0]]}, ValueError, "shape (3, 3)"),
    ({"direction": "identity"}, TypeError, "numbers"),
    ({"direction": [["1", "0", "0"]] * 3}, TypeError, "numbers"),
    ({"direction": np.eye(3, dtype=bool)}, TypeError, "numbers"),
    ({"direction": np.eye(3, dtype=complex)}, TypeError, "numbers"),
    ({"direction": np.diag([1, float("nan"), 1])}, ValueError, "finite"),
    ({"direction": np.diag([1, 1, float("inf")])}, ValueError, "finite"),
    ({"direction": [[1, 0, 0], [0, 1, 0], [0, 0, 10**400]]}, ValueError, "finite"),
    ({"direction": np.diag([1, 0, 1])}, ValueError, "y axis (column 1) is 0"),
    ({"direction": [[1, 1, 0], [0, 0, 0], [0, 0, 1]]}, ValueError, "do not span"),
    ({"direction": [[1, 1, 0], [0, 1e-7, 0], [0, 0, 1]]}, ValueError, "do not span"),
    ({"space": 3}, TypeError, "str"),
    ({"space": b"RAS"}, TypeError, "str"),
    ({"space": "RSA"}, ValueError, "RAS, LAS, LPS"),
    ({"space": ""}, ValueError, "space must be one of"),
    ({"space": " RAS"}, ValueError, "space must be one of"),
    # The field given twice must say one thing.
    ({"direction": np.eye(3), "texts": {0x0DE0: "0 1 0 1 0 0 0 0 1"}}, ValueError, "agree"),
    ({"direction": np.diag([1, 1, -1]), "texts": {0x0DE0: "1 0 0 0 1 0 0 0 1"}}, ValueError,
     "agree"),
    ({"direction": np.eye(3), "texts": {0x0DE0: "1 0 0"}}, ValueError, "agree"),
    ({"space": "LPS", "texts": {0x0DE1: "RAS"}}, ValueError, "agree"),
    ({"space": "LPS", "texts": {0x0DE1: "nowhere"}}, ValueError, "agree"),
])
def test_write_refuses_geometry_it_cannot_store(tmp_path, options, error, words):
    with pytest.raises(error) as caught:
        odq.write(tmp_path / "out.odq", ONES, **options)
    assert words in str(caught.value)
    assert os.listdir(tmp_path) == []


def test_a_field_given_twice_that_agrees_is_written_as_the_text_has_it(tmp_path):
    texts = {0x0D01: "first", 0x0DE1: "left-posterior-superior", 0x0DE0: "2 0 0 0 0 3 0 -1 0"}
    vol = write_read(tmp_path / "v.odq", texts=texts, space="lps",
                     direction=[[1, 0, 0], [0, 0, -1], [0, 1, 0]])
    assert vol.texts == texts and list(vol.texts) == list(texts)
    assert vol.space == "LPS"
    np.testing.assert_array_equal(vol.direction, [[1, 0, 0], [0, 0, -1], [0, 1, 0]])


def test_the_tool_sees_the_geometry_the_module_sees(tmp_path, tool):
    files = {
        "oblique": dict(spacing=(0.5, 0.75, 2.5), origin=(-10, 4.25, 7), unit=2, space="LPS",
                        direction=rotation(0.3, -0.7, 1.1) * [2, 1, 3]),
        "rectilinear": dict(voxel_sizes=([1, 2, 3, 4, 5, 6], [0.5] * 5, [2, 2, 4, 4]),
                            direction=np.diag([-1, 1, -1]), unit=6),
        "plain": dict(spacing=(1, 2, 3)),
        "malformed": dict(texts={0x0DE0: "1 0 0 0 0 0 0 0 1", 0x0DE1: "RAS "}),
    }
    for name, options in files.items():
        path = tmp_path / f"{name}.odq"
        odq.write(path, VOXELS, **options)
        vol = odq.read_info(path)
        done = subprocess.run([tool, "info", "--json", path], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        info = json.loads(done.stdout)["geometry"]
        assert (vol.space, vol.unit_name) == (info["space"], info["unit_name"]), name
        if name == "malformed":
            # The tool shows the file and names the fields; the module leaves them unknown.
            assert vol.direction is None and vol.affine is None
            assert [p.split(":")[0] for p in info["problems"]] == [
                "text field 0x0de0 (direction)", "text field 0x0de1 (space)"]
            continue
        np.testing.assert_allclose(vol.direction, info["direction"], rtol=0, atol=1e-15)
        if vol.affine is None:
            assert info["affine"] is None, name
        else:
            np.testing.assert_allclose(vol.affine, info["affine"], rtol=0, atol=1e-14)
