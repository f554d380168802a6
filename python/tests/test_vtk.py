"""The VTK XML files `odq convert` writes, read as VTK's XML readers read them: one point per
voxel at its centre, the direction, and the text fields as field data."""
import math
import struct
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import odq

VTK_TYPES = {"Int8": "<i1", "UInt8": "<u1", "Int16": "<i2", "UInt16": "<u2", "Int32": "<i4",
             "UInt32": "<u4", "Int64": "<i8", "UInt64": "<u8", "Float32": "<f4",
             "Float64": "<f8"}


def convert(tool, source, target, status=0):
    done = subprocess.run([tool, "convert", str(source), str(target)], capture_output=True,
                          text=True)
    assert done.returncode == status, done.stdout + done.stderr
    return done.stderr


def read_vtk(path):
    """The XML element tree and the appended arrays by name, each checked against its
    8-byte size header; the blocks must fill the appended data exactly."""
    data = path.read_bytes()
    head, _, rest = data.partition(b'<AppendedData encoding="raw">')
    tail = b"\n  </AppendedData>\n</VTKFile>\n"
    assert rest.endswith(tail)
    block = rest[rest.index(b"_") + 1:-len(tail)]
    root = ET.fromstring(head + b"</VTKFile>")
    assert root.get("header_type") == "UInt64" and root.get("byte_order") == "LittleEndian"
    arrays, end = {}, 0
    for element in root.iter("DataArray"):
        if element.get("format") != "appended":
            continue
        offset = int(element.get("offset"))
        (size,) = struct.unpack_from("<Q", block, offset)
        dtype = np.dtype(VTK_TYPES[element.get("type")])
        values = np.frombuffer(block, dtype, size // dtype.itemsize, offset + 8)
        arrays[element.get("Name")] = values.reshape(-1, int(element.get("NumberOfComponents",
                                                                         1)))
        end = max(end, offset + 8 + size)
    assert end == len(block)
    return root, arrays


def field_data(root):
    """Field data as VTK's reader takes it: the numbers of a String array are chars, and
    each string ends at a 0."""
    fields = {}
    for array in root.find("*/FieldData"):
        assert array.get("NumberOfTuples") == "1" and array.get("format") == "ascii"
        values = [int(w) for w in array.text.split()]
        if array.get("type") == "String":
            strings = bytes(v & 0xFF for v in values).split(b"\0")
            assert len(strings) == 2 and strings[1] == b""
            fields[array.get("Name")] = strings[0]
        else:
            fields[array.get("Name"), array.get("type")] = values[0]
    return fields


def widened(value):
    """A float32 as VTK reads it from a .vti attribute: the double of its shortest decimal."""
    return float(str(np.float32(value)))


def numbers(element, name):
    return [float(w) for w in element.get(name).split()]


def oblique(a, b, c):
    ca, sa, cb, sb, cc, sc = (f(t) for t in (a, b, c) for f in (math.cos, math.sin))
    return (np.array([[1, 0, 0], [0, cc, -sc], [0, sc, cc]])
            @ np.array([[cb, 0, sb], [0, 1, 0], [-sb, 0, cb]])
            @ np.array([[ca, -sa, 0], [sa, ca, 0], [0, 0, 1]]))


@pytest.mark.parametrize("dtype, components", [(np.uint16, 1), (np.float32, 3), (np.int8, 2)])
def test_vti_points_sit_where_the_affine_puts_the_voxels(tmp_path, tool, dtype, components):
    shape = (3, 4, 5) + ((components,) if components > 1 else ())
    voxels = (np.arange(np.prod(shape)) % 100 - 50).astype(dtype).reshape(shape)
    source = tmp_path / "v.odq"
    odq.write(source, voxels, spacing=(0.5, 0.75, 2.5), origin=(-10, 4.25, 7),
              direction=oblique(0.3, -0.7, 1.1), space="LPS")
    vol = odq.read(source)
    convert(tool, source, tmp_path / "v.vti")
    root, arrays = read_vtk(tmp_path / "v.vti")
    image = root.find("ImageData")
    assert image.get("WholeExtent") == "0 4 0 3 0 2" == root.find("*/Piece").get("Extent")
    origin, spacing = numbers(image, "Origin"), numbers(image, "Spacing")
    direction = np.array(numbers(image, "Direction")).reshape(3, 3)
    assert origin == list(vol.origin) and spacing == list(vol.spacing)
    np.testing.assert_array_equal(direction, vol.direction)
    # VTK's index-to-world map, origin + Direction (index * spacing), at every corner.
    for index in np.ndindex(2, 2, 2):
        ijk = np.array(index) * [4, 3, 2]
        np.testing.assert_allclose(origin + direction @ (ijk * spacing),
                                   (vol.affine @ [*ijk, 1])[:3], rtol=0, atol=1e-12)
    assert root.find("*/*/PointData").get("Scalars") == "voxels"
    assert root.find("*/*/CellData") is None
    np.testing.assert_array_equal(arrays["voxels"].ravel(), voxels.ravel())  # x fastest
    assert arrays["voxels"].shape == (60, components)


def test_vtr_coordinates_are_the_voxel_centres(tmp_path, tool):
    sizes = ([0.5, 1, 1.5, 2.25, 0.1], [3], [0.2, 0.7])
    voxels = np.arange(10, dtype=np.uint8).reshape(2, 1, 5)
    source = tmp_path / "r.odq"
    # A direction field of scaled axis vectors is still the world's axes.
    odq.write(source, voxels, voxel_sizes=sizes, origin=(10, -1, 0.1),
              texts={0x0DE0: "2 0 0 0 3 0 0 0 1"})
    convert(tool, source, tmp_path / "r.vtr")
    root, arrays = read_vtk(tmp_path / "r.vtr")
    assert root.find("RectilinearGrid").get("WholeExtent") == "0 4 0 0 0 1"
    for name, d, start in zip("xyz", sizes, (10, -1, 0.1)):
        d = [widened(v) for v in d]
        centres = [widened(start)]
        for i in range(len(d) - 1):
            centres.append(centres[-1] + (d[i] + d[i + 1]) / 2)
        np.testing.assert_array_equal(arrays[name].ravel(), centres)
    np.testing.assert_array_equal(arrays["voxels"].ravel(), voxels.ravel())


def test_regular_vtr_points_are_those_of_the_vti(tmp_path, tool):
    source = tmp_path / "v.odq"
    odq.write(source, np.zeros((2, 3, 7), np.float64), spacing=(0.1, 2, 4), origin=(1, 2, 0.3))
    convert(tool, source, tmp_path / "v.vti")
    image = read_vtk(tmp_path / "v.vti")[0].find("ImageData")
    assert image.get("Spacing") == "0.1 2 4" and image.get("Origin") == "1 2 0.3"
    convert(tool, source, tmp_path / "v.vtr")
    _, arrays = read_vtk(tmp_path / "v.vtr")
    # The points of the .vti file, as VTK places them: origin + i * spacing.
    for name, n, step, start in (("x", 7, 0.1, 1), ("y", 3, 2, 2), ("z", 2, 4, 0.3)):
        np.testing.assert_array_equal(arrays[name].ravel(), start + np.arange(n) * step)


def test_vtr_refuses_a_direction_it_cannot_hold(tmp_path, tool):
    source = tmp_path / "v.odq"
    odq.write(source, np.zeros((2, 2, 2), np.uint8), direction=np.diag([-1.0, 1, 1]))
    assert "cannot hold the volume's direction" in convert(tool, source, tmp_path / "v.vtr", 1)
    assert not (tmp_path / "v.vtr").exists()
    convert(tool, source, tmp_path / "v.vti")
    root, _ = read_vtk(tmp_path / "v.vti")
    assert root.find("ImageData").get("Direction") == "-1 0 0 0 1 0 0 0 1"


@pytest.mark.parametrize("target", ["v.vti", "v.vtr"])
def test_text_fields_travel_as_field_data(tmp_path, tool, target):
    texts = {
        0x0DE1: "left-posterior-superior",  # written as the convention writes it: "LPS"
        0x0DE4: "naïve\ntwo lines \"quoted\" <tag> & \\",
        0x0DE9: "modality:=CT",
        0x0DEE: "a code not assigned yet",
        0x0D01: b"\xff\x80 bytes",
        0x0D7F: "",
    }
    source = tmp_path / "v.odq"
    odq.write(source, np.ones((1, 2, 3), np.uint8), unit=-3, extra=200, texts=texts)
    convert(tool, source, tmp_path / target)
    root, _ = read_vtk(tmp_path / target)
    assert field_data(root) == {
        "space": b"LPS",
        "description": texts[0x0DE4].encode(),
        "key/values": b"modality:=CT",
        "odq text 0x0dee": b"a code not assigned yet",
        "odq text 0x0d01": b"\xff\x80 bytes",
        "odq text 0x0d7f": b"",
        ("odq unit", "Int8"): -3,
        ("odq extra", "UInt8"): 200,
    }
