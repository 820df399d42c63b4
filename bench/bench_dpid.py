"""Speed of dpid_resize against its peers, one thread, side by side in one run.

    PYTHONPATH=<build dir> python bench/bench_dpid.py [--rounds N]

Peers: cv2.resize with INTER_AREA (the plain box average that dpid_resize with
l = 0 computes), and a powf floor - a small C++ program that only calls powf
once for every power evaluation the case needs. Ratios are of medians;
everything runs pinned to one core.

The "copy" column is a call with an empty result, which only copies the input
array (done by the call adapter before the computation); the "-copy" ratios
leave it out.

A summary at the end gives the ratios the downscaler is held to: l = 0.5
against the powf floor (at most 0.7: the AVX2 path computes eight powers at a
time where its vector powf is the C library's, see src/dpid/vector_powf.hpp),
l = 1 against INTER_AREA (at most 1.8), and l = 0 against INTER_AREA (no
target; the call includes the copy of the input).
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

TARGETS = [  # (what, case, l, against, bound or None)
    ("l = 0.5 / powf floor", "3000x4000x3 -> 750x1000", 0.5, "floor", 0.7),
    ("l = 0.5 / powf floor", "4096x4096 -> 1024x1024", 0.5, "floor", 0.7),
    ("l = 1 / INTER_AREA", "3000x4000x3 -> 750x1000", 1.0, "area", 1.8),
    ("l = 1 / INTER_AREA", "4096x4096 -> 1024x1024", 1.0, "area", 1.8),
    ("l = 0 / INTER_AREA", "3000x4000x3 -> 750x1000", 0.0, "area", None),
    ("l = 0 / INTER_AREA", "4096x4096 -> 1024x1024", 0.0, "area", None),
]

HERE = os.path.dirname(os.path.abspath(__file__))
f32 = np.float32

CASES = [
    ("3000x4000x3 -> 750x1000", (3000, 4000, 3), 750, 1000),
    ("3000x4000x3 -> 1300x1700", (3000, 4000, 3), 1300, 1700),
    ("4096x4096 -> 1024x1024", (4096, 4096), 1024, 1024),
]
EXPONENTS = [0.0, 0.5, 1.0]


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
    ap.add_argument("--rounds", type=int, default=7, help="interleaved measurement rounds")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    # One core for everything, the floor program included (it inherits the
    # mask), so that every contender runs under the same conditions.
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})

    tmp = tempfile.mkdtemp(prefix="dpid_bench_")
    try:
        exe = build_floor(tmp)
        rng = np.random.default_rng(0)
        print(f"{'case':26} {'l':>4} {'dpid':>8} {'area':>8} {'floor':>8} {'copy':>7} {'/area':>6} {'/floor':>7}"
              f" {'-copy/area':>11} {'-copy/floor':>12}   (ms, medians of {args.rounds} interleaved rounds)")
        ratios = {}
        for name, shape, h, w in CASES:
            x = rng.random(shape, dtype=np.float32)
            channels = 1 if len(shape) == 2 else 3
            evaluations = power_evaluations(shape, h, w)
            runs = {"area": lambda: cv2.resize(x, (w, h), interpolation=cv2.INTER_AREA),
                    # The call with an empty result only copies the input (the adapter's part).
                    "copy": lambda: tresvale.dpid_resize(x, 0, 0, 0.0)}
            for l in EXPONENTS:
                runs[l] = (lambda l=l: tresvale.dpid_resize(x, h, w, l))
            for fn in runs.values():
                fn()  # warm up: page faults, caches
            times = {key: [] for key in runs}
            floors = {l: [] for l in EXPONENTS if l not in (0.0, 1.0)}
            # Rounds interleave every contender, so that load from elsewhere on the
            # machine affects them alike.
            for _ in range(args.rounds):
                for key, fn in runs.items():
                    t0 = time.perf_counter()
                    fn()
                    times[key].append(time.perf_counter() - t0)
                for l in floors:
                    floors[l].append(floor_time(exe, evaluations, l, channels, 1))
            med = {key: float(np.median(v)) for key, v in times.items()}
            area, copy = med["area"], med["copy"]
            for l in EXPONENTS:
                t = med[l]
                floor = float(np.median(floors[l])) if l in floors else float("nan")
                ratios[(name, l, "area")] = t / area
                ratios[(name, l, "floor")] = t / floor
                print(f"{name:26} {l:4} {t * 1e3:8.1f} {area * 1e3:8.1f} {floor * 1e3:8.1f} {copy * 1e3:7.1f} "
                      f"{t / area:6.2f} {t / floor:7.2f} {(t - copy) / area:11.2f} {(t - copy) / floor:12.2f}",
                      flush=True)
        print(f"\n{'ratio':22} {'case':26} {'measured':>8} {'target':>7}")
        for what, case, l, against, bound in TARGETS:
            r = ratios[(case, l, against)]
            verdict = "" if bound is None else (f"<= {bound}" + ("  ok" if r <= bound else "  MISSED"))
            print(f"{what:22} {case:26} {r:8.2f} {verdict}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
