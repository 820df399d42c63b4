"""Throughput of a batch on a Dask LocalCluster with 1, 2, 4 and 8 worker
processes (one thread each), against the same batch run locally on one
thread.

The batch is a folder of photo-like JPEG files: scikit-image's sample
photographs (astronaut, coffee, chelsea, rocket) tiled into larger frames,
each file flipped and shifted differently, shrunk to a quarter with DPID
(l = 0.5) through ``resize_files``, with every file read, resized and written
by the workers. Each round starts a fresh cluster for every worker count, in
turn, and times the batch after a warm-up batch (imports on every worker);
the table shows the median of the rounds. The machine is shared: read the
ratios in the last columns, measured side by side in one run.

Dask starts worker processes with MALLOC_TRIM_THRESHOLD_=65536, so that
freed memory goes back to the system at once; glibc then also stops raising
its mmap threshold, and every large array comes from fresh, zeroed pages.
``--untrimmed`` times each worker count again without that variable.

Usage: python bench/bench_dask.py [--files 120] [--size 1500x2000] [--rounds 3]
       [--workers 1 2 4 8] [--untrimmed]   (pip install ".[bench]")
"""

import argparse
import logging
import os
import shutil
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np


def photos(size):
    """scikit-image's sample photographs, tiled and mirrored into frames of `size`."""
    from skimage import data

    h, w = size
    frames = []
    for name in ("astronaut", "coffee", "chelsea", "rocket"):
        tile = getattr(data, name)()[:, :, :3]
        mirrored = np.concatenate([tile, tile[:, ::-1]], axis=1)
        mirrored = np.concatenate([mirrored, mirrored[::-1]], axis=0)
        reps = (-(-h // mirrored.shape[0]), -(-w // mirrored.shape[1]), 1)
        frames.append(np.ascontiguousarray(np.tile(mirrored, reps)[:h, :w]))
    return frames


def make_batch(folder, count, size):
    from PIL import Image

    frames = photos(size)
    for i in range(count):
        frame = frames[i % len(frames)]
        frame = np.roll(frame[:, ::-1] if i % 2 else frame, 37 * i, axis=1)
        path = folder / f"set{i % 4}" / f"photo{i:04d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        Image.fromarray(frame).save(path, quality=90)


def timed_batch(src, out, client):
    from tresvale_resize import resize_files

    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    reports = resize_files(src, out, client=client, scale=0.25, jobs=1)
    seconds = time.perf_counter() - start
    assert all(r.status == "written" for r in reports), [r for r in reports if r.status != "written"]
    return seconds


def on_cluster(workers, src, warm, out, trim):
    import dask
    from distributed import Client, LocalCluster

    # Dask starts its worker processes with MALLOC_TRIM_THRESHOLD_=65536 (and
    # leaves it in this process's environment, which later workers inherit).
    os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    environ = {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 65536 if trim else None}
    with warnings.catch_warnings(), dask.config.set(environ):
        warnings.filterwarnings("ignore", "Port .* is already in use", UserWarning)
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, silence_logs=logging.ERROR)
    with cluster, Client(cluster) as client:
        client.wait_for_workers(workers, timeout=120)
        timed_batch(warm, out, client)
        return timed_batch(src, out, client)


def name(config):
    if config == "local":
        return "local"
    workers, trim = config
    return str(workers) if trim else f"{workers}, untrimmed malloc"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=120)
    parser.add_argument("--size", default="1500x2000", help="HEIGHTxWIDTH of each photo")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--untrimmed", action="store_true",
                        help="also time every worker count with the workers' malloc left as glibc "
                             "sets it (without Dask's MALLOC_TRIM_THRESHOLD_)")
    args = parser.parse_args()
    size = tuple(int(v) for v in args.size.lower().split("x"))

    root = Path(tempfile.mkdtemp(prefix="bench-dask-"))
    try:
        src, warm, out = root / "src", root / "warm", root / "out"
        make_batch(src, args.files, size)
        make_batch(warm, 2 * max(args.workers), size)
        megapixels = args.files * size[0] * size[1] / 1e6
        print(f"{args.files} JPEG files of {size[0]} x {size[1]} ({megapixels:.0f} MP in all), "
              f"DPID to a quarter, median of {args.rounds} rounds")
        configs = [(k, True) for k in args.workers]
        if args.untrimmed:
            configs += [(k, False) for k in args.workers]
        times = {"local": [], **{c: [] for c in configs}}
        timed_batch(warm, out, None)  # imports and first calls, as the clusters' warm-up does
        for r in range(args.rounds):
            times["local"].append(timed_batch(src, out, None))
            for k, trim in configs:
                times[k, trim].append(on_cluster(k, src, warm, out, trim))
            print(f"  round {r + 1}: " + ", ".join(
                f"{name(c)}: {v[-1]:.1f} s" for c, v in times.items()), flush=True)
        local = statistics.median(times["local"])
        one = statistics.median(times[configs[0]])
        print()
        print("| workers | seconds | files/s | MP/s | speedup over 1 worker | over local, 1 thread |")
        print("|---|---:|---:|---:|---:|---:|")
        print(f"| local, 1 thread | {local:.1f} | {args.files / local:.1f} | {megapixels / local:.0f} "
              f"| {one / local:.2f} | 1.00 |")
        for c in configs:
            t = statistics.median(times[c])
            print(f"| {name(c)} | {t:.1f} | {args.files / t:.1f} | {megapixels / t:.0f} "
                  f"| {one / t:.2f} | {local / t:.2f} |")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
