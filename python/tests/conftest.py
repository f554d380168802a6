import os
import pathlib

import numpy as np
import pytest

import odq

DATA_DIR = pathlib.Path(os.environ.get("ODQ_TEST_DATA_DIR",
                                       pathlib.Path(__file__).parents[2] / "tests" / "data"))
# Several LZMA2 segments (2 MiB) and LZ4 ones (1 MiB), so that files written with threads
# have independent pieces.
BIG_SHAPE = (72, 256, 256)


def patterned(shape, dtype=np.uint16, seed=1):
    """Blocks of constant value with sparse noise: compresses well, but not to nothing."""
    z, y, x = np.ogrid[0:shape[0], 0:shape[1], 0:shape[2]]
    voxels = ((x // 8 + y // 8 + z // 4) % 64 * 16).astype(dtype)
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 4, shape).astype(dtype) * (rng.random(shape) < 0.01)
    return voxels + noise.astype(dtype)


@pytest.fixture(scope="session")
def big_volume():
    return patterned(BIG_SHAPE)


@pytest.fixture(scope="session")
def big_files(tmp_path_factory, big_volume):
    """The big volume written in every payload layout: {(codec, threads): path}."""
    folder = tmp_path_factory.mktemp("big")
    files = {}
    for codec in ("lzma", "lz4"):
        for threads in (1, 2, 0):
            path = folder / f"{codec}-{threads}.odq"
            odq.write(path, big_volume, codec=codec, threads=threads)
            files[codec, threads] = path
    return files


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("ODQ_TOOL")
    if not path:
        pytest.skip("the odq tool was not built (ODQ_TOOL is not set)")
    return path
