"""An MRI volume from nibabel's own test data goes through odq voxel for voxel."""
import numpy as np
import pytest

import odq

nib = pytest.importorskip("nibabel")
nib_data = pytest.importorskip("nibabel.testing")


def test_anatomical_mri_round_trips(tmp_path):
    img = nib.load(nib_data.data_path + "/anatomical.nii")
    xyz = np.asanyarray(img.dataobj)  # big-endian int16, indexed [x, y, z]
    assert xyz.dtype.byteorder == ">"
    for codec in ("lzma", "lz4"):
        path = tmp_path / f"anatomical-{codec}.odq"
        odq.write(path, xyz.transpose(2, 1, 0), spacing=img.header.get_zooms()[:3],
                  origin=img.affine[:3, 3], codec=codec)
        vol = odq.read(path)
        assert vol.voxels.dtype == np.dtype("<i2")
        np.testing.assert_array_equal(vol.voxels.transpose(2, 1, 0), xyz)
        assert vol.spacing == tuple(float(z) for z in img.header.get_zooms()[:3])
        assert vol.origin == tuple(img.affine[:3, 3])
