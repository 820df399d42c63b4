"""One image across a LocalCluster whose workers' memory limit cannot hold
it: pieces of output rows, each worker reading only its input rows, give
the bytes of a local run, from the client and from a batch on the cluster."""

import logging
import warnings

import numpy as np
import pytest

pytest.importorskip("PIL.Image")
tifffile = pytest.importorskip("tifffile")

from support import tool  # noqa: E402

cli = tool()
from tresvale_resize.options import make_settings  # noqa: E402
from tresvale_resize.pipeline import Job, process  # noqa: E402

LIMIT = 32 << 20  # each worker's memory limit: less than one float32 copy of the image


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    import dask

    quiet = {"distributed.worker.memory.target": False, "distributed.worker.memory.spill": False,
             "distributed.worker.memory.pause": False, "distributed.worker.memory.terminate": False}
    with dask.config.set(quiet), warnings.catch_warnings():
        warnings.filterwarnings("ignore", "Port .* is already in use", UserWarning)
        local = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                         host="127.0.0.1", dashboard_address=None,
                                         memory_limit=LIMIT, silence_logs=logging.ERROR)
        with local, distributed.Client(local, timeout=60) as c:
            c.wait_for_workers(2, timeout=60)
            yield c


def plain_png(path, codes):
    """An 8-bit RGB PNG whose rows are stored unfiltered."""
    import struct
    import zlib

    h, w, _ = codes.shape
    rows = np.concatenate([np.zeros((h, 1), np.uint8), codes.reshape(h, -1)], axis=1)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows.tobytes(), 1)) + chunk(b"IEND", b""))


def tiled_tiff(path, codes):
    tifffile.imwrite(path, codes, tile=(64, 128), photometric="rgb", compression="zlib",
                     extrasamples=("unassalpha",) if codes.shape[2] == 4 else None)


CASES = [  # file, codes, options
    ("tiled.tif", (2600, 2100, 4), {"size": (700, 700), "method": "dpid", "lam": 0.5}),
    ("rows.png", (1800, 1600, 3), {"size": (500, 600), "method": "cubic", "linear": True}),
]


@pytest.mark.parametrize("name,shape,options", CASES)
def test_one_image_across_workers_is_the_local_result(tmp_path, client, name, shape, options):
    from tresvale_resize.spread import resize_across

    codes = np.random.default_rng(4).integers(0, 256, shape, dtype=np.uint8)
    codes[:300, :, -1:] = 0 if shape[2] == 4 else codes[:300, :, -1:]
    source = tmp_path / name
    if name.endswith(".tif"):
        tiled_tiff(source, codes)
    else:
        plain_png(source, codes)
    assert codes.size * 4 > LIMIT  # no worker could hold its float32 image
    settings = make_settings(format="png", **options)
    process(Job(source, tmp_path / "local.png"), settings)
    written = resize_across(client, Job(source, tmp_path / "spread.png"), settings)
    assert written.read_bytes() == (tmp_path / "local.png").read_bytes()


def test_a_batch_on_the_cluster_spreads_a_file_beyond_a_workers_budget(tmp_path, client):
    codes = np.random.default_rng(5).integers(0, 256, (2600, 2100, 3), dtype=np.uint8)
    (tmp_path / "in").mkdir()
    tiled_tiff(tmp_path / "in" / "big.tif", codes)
    settings = make_settings(size=(640, 640), format="png")
    process(Job(tmp_path / "in" / "big.tif", tmp_path / "local.png"), settings)
    from distributed import get_task_stream

    with get_task_stream(client) as stream:
        cli.resize_files([tmp_path / "in" / "big.tif"], tmp_path / "out", client=client,
                         size=(640, 640), format="png")
    pieces = [t for t in stream.data if "piece" in str(t["key"])]
    assert len({t["worker"] for t in pieces}) == 2  # both workers read rows of it
    assert (tmp_path / "out" / "big.png").read_bytes() == (tmp_path / "local.png").read_bytes()
