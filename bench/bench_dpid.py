"""Speed of dpid_resize against its peers, one thread, side by side in one run.

    PYTHONPATH=<build dir> python bench/bench_dpid.py [--repeats N]

Peers: cv2.resize with INTER_AREA (the plain box average that dpid_resize with
l = 0 computes), and a powf floor - a small C++ program that only calls powf
once for every power evaluation the case needs. Ratios are of medians.
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np

import cv2
import tresvale

HERE = os.path.dirname(os.path.abspath(__file__))
f32 = np.float32

CASES = [
    ("3000x4000x3 -> 750x1000", (3000, 4000, 3), 750, 1000),
    ("3000x4000x3 -> 1300x1700", (3000, 4000, 3), 1300, 1700),
    ("4096x4096 -> 1024x1024", (4096, 4096), 1024, 1024),
]
EXPONENTS = [0.0, 0.5, 1.0]


def median_time(fn, repeats):
    fn()  # warm up: page faults, caches
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def footprint_lengths(n_in, n_out):
    # Footprint length of each output index, as the downscaler computes it.
    f_in = f32(n_in)
    s = f_in / f32(n_out)
    lo = np.arange(n_out, dtype=np.float64).astype(np.float32) * s
    hi = s + lo
    start = np.floor(lo)
    stop = np.minimum(np.ceil(hi), f_in)
    return np.maximum(stop - start, 0).astype(np.int64)


def power_evaluations(shape, h, w):
    return int(footprint_lengths(shape[0], h).sum()) * int(footprint_lengths(shape[1], w).sum())


def build_floor(tmp):
    exe = os.path.join(tmp, "powf_floor")
    subprocess.run(["g++", "-O2", "-ffp-contract=off", "-o", exe, os.path.join(HERE, "powf_floor.cpp")], check=True)
    return exe


def floor_time(exe, evaluations, l, channels, repeats):
    out = subprocess.run([exe, str(evaluations), repr(l), str(channels), str(repeats)],
                         check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    cv2.setNumThreads(1)

    tmp = tempfile.mkdtemp(prefix="dpid_bench_")
    try:
        exe = build_floor(tmp)
        rng = np.random.default_rng(0)
        print(f"{'case':28} {'l':>4} {'dpid ms':>9} {'area ms':>9} {'floor ms':>9} {'/area':>7} {'/floor':>7}")
        for name, shape, h, w in CASES:
            x = rng.random(shape, dtype=np.float32)
            area = median_time(lambda: cv2.resize(x, (w, h), interpolation=cv2.INTER_AREA), args.repeats)
            for l in EXPONENTS:
                t = median_time(lambda: tresvale.dpid_resize(x, h, w, l), args.repeats)
                floor = None
                if l not in (0.0, 1.0):
                    channels = 1 if len(shape) == 2 else 3
                    floor = floor_time(exe, power_evaluations(shape, h, w), l, channels, args.repeats)
                print(f"{name:28} {l:4} {t * 1e3:9.1f} {area * 1e3:9.1f} "
                      f"{(floor * 1e3 if floor else float('nan')):9.1f} {t / area:7.2f} "
                      f"{(t / floor if floor else float('nan')):7.2f}", flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
