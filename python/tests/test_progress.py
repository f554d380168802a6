"""progress= on read and write: bytes of voxels rising to the total, told on the calling
thread; an exception raised in it comes back once the library's call has returned."""
import threading

import numpy as np
import pytest

import odq
from conftest import patterned


def recorder():
    calls = []
    caller = threading.get_ident()

    def progress(done, total):
        calls.append((done, total, threading.get_ident() == caller))

    return calls, progress


def assert_told_in_full(calls, total):
    assert calls[0][0] == 0 and calls[-1][0] == total
    assert all(t == total and on_caller for _, t, on_caller in calls)
    assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("codec", ["lzma", "lz4"])
def test_write_and_read_tell_every_byte(tmp_path, big_volume, big_files, codec, threads):
    path = tmp_path / "v.odq"
    calls, progress = recorder()
    odq.write(path, big_volume, codec=codec, threads=threads, progress=progress)
    assert_told_in_full(calls, big_volume.nbytes)
    # The bytes do not depend on being told.
    assert path.read_bytes() == big_files[codec, 2 if threads > 1 else 1].read_bytes()
    calls, progress = recorder()
    vol = odq.read(path, threads, progress=progress)
    np.testing.assert_array_equal(vol.voxels, big_volume)
    assert_told_in_full(calls, big_volume.nbytes)


@pytest.mark.parametrize("codec", ["lzma", "lz4"])
def test_a_slab_tells_what_its_decoding_takes(big_volume, big_files, codec):
    calls, progress = recorder()
    vol = odq.read(big_files[codec, 2], 1, z=(40, 50), progress=progress)
    np.testing.assert_array_equal(vol.voxels, big_volume[40:50])
    total = calls[-1][1]
    assert_told_in_full(calls, total)
    slice_bytes = big_volume[0].nbytes
    assert 10 * slice_bytes <= total <= 50 * slice_bytes


@pytest.mark.parametrize("error", [ValueError("stop"), KeyboardInterrupt()])
def test_an_exception_in_progress_comes_back_after_the_call(tmp_path, error):
    voxels = patterned((8, 64, 64))
    calls = []

    def progress(done, total):
        calls.append(done)
        raise error

    target = tmp_path / "kept.odq"
    target.write_bytes(b"before")
    with pytest.raises(type(error)):
        odq.write(target, voxels, threads=1, progress=progress)
    assert calls == [0]  # kept, and not called again
    assert target.read_bytes() == b"before"
    odq.write(target, voxels)
    calls.clear()
    with pytest.raises(type(error)):
        odq.read(target, 1, progress=progress)
    assert calls == [0]


def test_progress_must_be_callable(tmp_path):
    voxels = patterned((2, 3, 4))
    with pytest.raises(TypeError, match="progress"):
        odq.write(tmp_path / "v.odq", voxels, progress=42)
    assert not (tmp_path / "v.odq").exists()
    odq.write(tmp_path / "v.odq", voxels)
    with pytest.raises(TypeError, match="progress"):
        odq.read(tmp_path / "v.odq", progress="no")
