"""Python threads read at once: the library runs without the GIL, and every thread that calls
it gets exceptions, not an exit."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import numpy as np

import odq
from conftest import patterned


def test_threads_read_several_files_at_once(tmp_path):
    volumes = [patterned((24, 48, 40), seed=seed) for seed in range(6)]
    paths = []
    for i, voxels in enumerate(volumes):
        paths.append(tmp_path / f"v{i}.odq")
        odq.write(paths[-1], voxels, codec=("lzma", "lz4")[i % 2], threads=1)
    damaged = tmp_path / "damaged.odq"
    damaged.write_bytes(paths[0].read_bytes()[:-30])

    def work(i):
        vol = odq.read(paths[i % len(paths)], threads=1)
        try:
            odq.read(damaged)
        except odq.Error as e:
            return vol.voxels, str(e)
        return vol.voxels, None

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(24)))
    for i, (voxels, error) in enumerate(results):
        np.testing.assert_array_equal(voxels, volumes[i % len(volumes)])
        assert error == "odq_fread_default: Failed to read from file stream."


def test_a_call_waiting_in_the_library_lets_other_threads_run(tmp_path):
    # Each reader waits inside the library's fopen until this thread opens the writing end
    # of its FIFO. Were the GIL held while the library works, that open could never run:
    # the child would hang instead of finishing.
    fifos = [tmp_path / f"fifo{i}" for i in range(2)]
    for fifo in fifos:
        os.mkfifo(fifo)
    script = textwrap.dedent(f"""
        import threading, odq
        fifos = {[str(f) for f in fifos]!r}
        errors = []
        def reader(path):
            try:
                odq.read(path)
            except odq.Error as e:
                errors.append(str(e))
        threads = [threading.Thread(target=reader, args=(f,)) for f in fifos]
        for t in threads:
            t.start()
        for fifo in fifos:
            with open(fifo, "wb") as end:
                end.write(bytes([0x83]) + b"ODQ FORMAT" + bytes(1))
        for t in threads:
            t.join()
        print(sorted(errors))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['odq_fread_default: Failed to read from file stream.', " \
                          "'odq_fread_default: Failed to read from file stream.']\n"
