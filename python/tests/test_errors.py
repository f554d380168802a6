"""Faults raise, never end the interpreter, and print nothing; misuse is refused before any
file is touched."""
import logging
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import odq
from conftest import DATA_DIR, patterned

SHAPE = (4, 5, 6)


def hostile_cases():
    """(file, the report the library's readers give it, or None): from the manifest of the
    C tests. odq.read is odq_read_info, then odq_read_voxels_to."""
    cases = []
    for line in (DATA_DIR / "hostile" / "expected.txt").read_text().splitlines():
        if line.startswith("#"):
            continue
        cols = line.split("\t")
        info, voxels = cols[5:9], cols[9:13]
        failing = info if info[0] == "1" else voxels if voxels[0] == "1" else None
        if failing is None and voxels[1] == "ERROR":
            failing = voxels  # read, but it describes no voxels: no writer makes such a file
        report = None
        if failing:
            report = f"{failing[2]}: {failing[3]}".replace("\\n", "\n").rstrip("\n")
        cases.append(pytest.param(cols[0], report, id=cols[0]))
    return cases


@pytest.mark.parametrize("name, report", hostile_cases())
def test_hostile_files_raise_the_library_report(name, report):
    path = DATA_DIR / "hostile" / name
    if report is None:
        odq.read(path)
        return
    with pytest.raises(odq.Error) as caught:
        odq.read(path)
    assert str(caught.value) == report
    assert caught.value.func == report.split(": ")[0]
    assert caught.value.path == str(path)


def test_damaged_and_truncated_files_raise(tmp_path):
    good = tmp_path / "good.odq"
    odq.write(good, patterned((40, 64, 64)), codec="lz4")
    data = good.read_bytes()
    bad = tmp_path / "bad.odq"
    # Cut in the signature, in the header chunks, in the payload, before the end chunk.
    for cut in (5, 40, len(data) // 2, len(data) - 4):
        bad.write_bytes(data[:cut])
        with pytest.raises(odq.Error, match="Failed to read from file stream"):
            odq.read(bad)
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x40
    bad.write_bytes(bytes(flipped))
    for z in (None, (0, 1), (39, 40)):
        with pytest.raises(odq.Error, match="CRC failed"):
            odq.read(bad, z=z)
    # The description alone does not look at the payload.
    assert odq.read_info(bad).shape == (64, 64, 40)
    # A damaged VFMT code leaves no description: a slab of it is refused by the library,
    # not as a slab past the end of an empty volume.
    flipped = bytearray(data)
    flipped[16] ^= 0x20
    bad.write_bytes(bytes(flipped))
    for z in (None, (0, 1)):
        with pytest.raises(odq.Error, match="has no DATA chunk|Decompression failed"):
            odq.read(bad, z=z)


@pytest.mark.parametrize("make, report", [
    (lambda d: d / "missing.odq", "odq_set_file: fopen failed: No such file or directory"),
    (lambda d: d, "odq_fread_default: Failed to read from file stream."),
    (lambda d: (d / "text.odq").write_text("not a volume, but long enough to look") and
     d / "text.odq", "odq_read_file_sig: Not an ODQ file."),
])
def test_missing_and_foreign_files_raise(tmp_path, make, report):
    for read in (odq.read, odq.read_info):
        with pytest.raises(odq.Error) as caught:
            read(make(tmp_path))
        assert str(caught.value) == report


def test_faults_print_nothing_and_go_to_the_log(tmp_path, capfd, caplog):
    (tmp_path / "bad.odq").write_bytes(b"\x83ODQ FORMAT\x00")
    with caplog.at_level(logging.DEBUG, logger="odq"):
        with pytest.raises(odq.Error):
            odq.read(tmp_path / "bad.odq")
    assert capfd.readouterr() == ("", "")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("odq", logging.CRITICAL, "odq_fread_default: Failed to read from file stream.")]


def test_calls_restore_the_thread_fatal_mode(tmp_path):
    with pytest.raises(odq.Error):
        odq.read(tmp_path / "missing.odq")
    lib = odq._library.lib
    # The mode of the calling thread is as it was before the call: the default, exit.
    assert lib.odq_set_fatal_mode(odq._library.FATAL_RETURN) == 0
    lib.odq_set_fatal_mode(0)
    assert lib.odq_last_error() == b""


ONES = np.ones(SHAPE, np.uint16)


@pytest.mark.parametrize("voxels, options, error, words", [
    (np.ones((4, 5)), {}, ValueError, "shape"),
    (np.ones((1, 2, 3, 4, 5)), {}, ValueError, "shape"),
    (np.ones((0, 5, 6)), {}, ValueError, "empty"),
    (np.ones(SHAPE, bool), {}, TypeError, "dtype bool"),
    (np.ones(SHAPE, complex), {}, TypeError, "dtype complex128"),
    (np.ones(SHAPE, np.float128) if hasattr(np, "float128") else np.ones(SHAPE, object), {},
     TypeError, "dtype"),
    (np.ones(SHAPE + (256,), np.uint8), {}, ValueError, "1 to 255 components"),
    (np.empty(SHAPE + (2,), object), {"primitive": 0x0107}, TypeError, "dtype object"),
    (np.ones(SHAPE + (2,), bool), {"primitive": 0x0203}, TypeError, "dtype bool"),
    # Refused before any conversion would copy 8 GiB.
    (np.broadcast_to(np.uint8(0), (2, 65536, 65536)), {}, ValueError, "4 GiB"),
    (ONES, {"spacing": (1, 0, 1)}, ValueError, "finite positive"),
    (ONES, {"spacing": (1, -2, 1)}, ValueError, "finite positive"),
    (ONES, {"spacing": (1, float("nan"), 1)}, ValueError, "finite positive"),
    (ONES, {"spacing": (1, 1, float("inf"))}, ValueError, "finite positive"),
    (ONES, {"spacing": (1e39, 1, 1)}, ValueError, "finite positive"),  # inf as float32
    (ONES, {"spacing": (1e-50, 1, 1)}, ValueError, "finite positive"),  # 0 as float32
    (ONES, {"spacing": (1, 1)}, ValueError, "3 numbers"),
    (ONES, {"spacing": "abc"}, TypeError, "numbers"),
    (ONES, {"spacing": ("1", "2", "3")}, TypeError, "numbers"),
    (ONES, {"spacing": (True, True, True)}, TypeError, "numbers"),
    (ONES, {"spacing": (10**400, 1, 1)}, ValueError, "finite"),
    (ONES, {"spacing": (1, 1, 1), "voxel_sizes": ([1] * 6, [1] * 5, [1] * 4)}, ValueError,
     "not both"),
    (ONES, {"spacing": (1, 1, 1), "voxel_sizes": ([1], [2], [1])}, ValueError, "not both"),
    (ONES, {"voxel_sizes": ([1] * 6, [1] * 5)}, ValueError, "three arrays"),
    (ONES, {"voxel_sizes": ([1] * 5, [1] * 5, [1] * 4)}, ValueError, "voxel_sizes[0]"),
    (ONES, {"voxel_sizes": ([1] * 6, [1] * 4 + [0], [1] * 4)}, ValueError, "voxel_sizes[1]"),
    (ONES, {"origin": (0, 0, float("nan"))}, ValueError, "origin"),
    (ONES, {"unit": 128}, ValueError, "unit"),
    (ONES, {"extra": 256}, ValueError, "extra"),
    (ONES, {"codec": "zstd"}, ValueError, "'lzma' or 'lz4'"),
    (ONES, {"threads": -1}, ValueError, "threads"),
    (ONES, {"threads": 1.5}, TypeError, "threads"),
    (ONES, {"texts": {0x0C01: "x"}}, ValueError, "text field code"),
    (ONES, {"texts": {0x0D01: "a\0b"}}, ValueError, "NUL"),
    (ONES, {"texts": {0x0D01: 5}}, TypeError, "str or bytes"),
    (ONES, {"texts": [(0x0D01, "a")]}, TypeError, "dict"),
    (ONES, {"primitive": 0x0003}, ValueError, "no voxel size"),
    (ONES, {"primitive": 0x0125}, TypeError, "do not match"),
    (ONES, {"primitive": 0x0105}, TypeError, "do not match"),
    (np.ones(SHAPE + (3,), np.uint8), {"primitive": 0x0107}, ValueError, "16 bytes"),
])
def test_write_refuses_what_it_cannot_store(tmp_path, voxels, options, error, words):
    path = tmp_path / "out.odq"
    with pytest.raises(error) as caught:
        odq.write(path, voxels, **options)
    assert words in str(caught.value)
    assert os.listdir(tmp_path) == []


def test_paths_with_nul_are_refused_and_bytes_paths_work(tmp_path):
    with pytest.raises(ValueError, match="null"):
        odq.write(str(tmp_path / "v.odq") + "\0.x", ONES)
    for read in (odq.read, odq.read_info, odq.to_dask):
        with pytest.raises(ValueError, match="null"):
            read(str(tmp_path / "v.odq") + "\0.x")
    with pytest.raises(IsADirectoryError):
        odq.write(str(tmp_path / "b.odq") + "/", ONES)
    odq.write(os.fsencode(tmp_path / "b.odq"), ONES)
    assert odq.read(os.fsencode(tmp_path / "b.odq")).shape == (6, 5, 4)
    # A name as long as the file system allows: the temporary name stays within the limit.
    odq.write(tmp_path / ("n" * 251 + ".odq"), ONES)
    assert sorted(os.listdir(tmp_path)) == ["b.odq", "n" * 251 + ".odq"]


def test_a_failed_write_leaves_the_old_file_and_no_fragment(tmp_path, monkeypatch):
    target = tmp_path / "kept.odq"
    odq.write(target, ONES)
    os.chmod(target, 0o640)
    before = target.read_bytes()
    real = odq._library.lib.odq_write_odq

    def interrupted(handle):
        real(handle)
        raise KeyboardInterrupt  # as if Ctrl-C came in the middle of a long encode

    monkeypatch.setattr(odq._library.lib, "odq_write_odq", interrupted)
    with pytest.raises(KeyboardInterrupt):
        odq.write(target, np.zeros(SHAPE, np.uint8))
    # In a folder it had to make, too (the folder stays, as the C writer leaves it).
    with pytest.raises(KeyboardInterrupt):
        odq.write(tmp_path / "new" / "v.odq", np.zeros(SHAPE, np.uint8))
    monkeypatch.undo()
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["kept.odq", "new"] and not os.listdir(tmp_path / "new")
    # A write that completes keeps the target's permissions, and a link keeps its target.
    os.symlink(target, tmp_path / "link.odq")
    odq.write(tmp_path / "link.odq", np.zeros(SHAPE, np.uint8))
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert os.path.islink(tmp_path / "link.odq")
    assert odq.read(target).voxels.dtype == np.uint8


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_a_rewrite_keeps_owner_group_and_mode(tmp_path):
    target = tmp_path / "theirs.odq"
    odq.write(target, ONES)
    os.chown(target, 1000, 1000)
    os.chmod(target, 0o600)
    odq.write(target, np.zeros(SHAPE, np.uint8))
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (1000, 1000, 0o600)


def test_devices_and_fifos_are_written_to_not_replaced(tmp_path):
    odq.write("/dev/null", ONES)
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    odq.write(tmp_path / "plain.odq", ONES)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    odq.write(fifo, ONES)
    reader.join()
    assert got == [(tmp_path / "plain.odq").read_bytes()] and stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_a_log_handler_that_calls_odq_does_not_hide_the_failure(tmp_path):
    good = tmp_path / "good.odq"
    odq.write(good, ONES)
    (tmp_path / "cut.odq").write_bytes(good.read_bytes()[:60])

    class Peek(logging.Handler):
        def emit(self, record):
            odq.read_info(good)

    log = logging.getLogger("odq")
    peek = Peek()
    log.addHandler(peek)
    try:
        with pytest.raises(odq.Error, match="Failed to read from file stream"):
            odq.read(tmp_path / "cut.odq")
    finally:
        log.removeHandler(peek)


def test_an_interrupt_in_a_log_handler_reaches_the_caller(tmp_path, capfd):
    (tmp_path / "cut.odq").write_bytes(b"\x83ODQ FORMAT\x00")

    class Interrupting(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt  # as a Ctrl-C while the handler runs

    log = logging.getLogger("odq")
    handler = Interrupting()
    log.addHandler(handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            odq.read(tmp_path / "cut.odq")
    finally:
        log.removeHandler(handler)
    assert capfd.readouterr() == ("", "")


def test_write_creates_missing_folders(tmp_path):
    odq.write(tmp_path / "a" / "b" / "v.odq", ONES)
    assert odq.read_info(tmp_path / "a" / "b" / "v.odq").shape == (6, 5, 4)


def test_a_library_that_cannot_be_loaded_is_named(tmp_path):
    env = dict(os.environ, ODQ_LIBRARY=str(tmp_path / "libodq.so"))
    done = subprocess.run([sys.executable, "-c", "import odq"], env=env, capture_output=True,
                          text=True)
    assert done.returncode == 1
    assert f"tried {tmp_path / 'libodq.so'} (ODQ_LIBRARY)" in done.stderr
