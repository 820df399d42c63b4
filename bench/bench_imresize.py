"""imresize against MATLAB's double arithmetic, and its time beside cubic_resize.

    python bench/bench_imresize.py [--repeat N]

Agreement: random images of each class (and the built-in sample's codes) resized with tresvale_resize.imresize
and with the float64 model of MATLAB's algorithm in tests/imresize_reference.py;
prints the share of equal values and the largest difference (in codes for the
integer classes). Time: a 3000 x 4000 x 3 uint8 image to 750 x 1000 and to
6000 x 8000 through imresize (two one-axis passes with rounding, plus the
conversions), beside one cubic_resize of the same image as float32, medians
measured side by side in one run.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import imresize_reference as model  # noqa: E402

import tresvale  # noqa: E402
from tresvale_resize import imresize, make_sample  # noqa: E402

CASES = [  # dtype, input shape, output (rows, cols); "sample": the built-in sample's codes
    (np.uint8, (512, 512, 3), (123, 234)),
    (np.uint8, (300, 400, 3), (75, 100)),
    (np.uint8, (120, 160, 3), (480, 640)),
    (np.uint8, (257, 311), (400, 100)),
    (np.uint16, (256, 256), (100, 333)),
    (np.int16, (200, 300), (67, 450)),
    (np.uint8, "sample", (123, 234)),
    (np.uint16, "sample", (123, 234)),
    (np.uint16, "sample", (1000, 900)),
    (np.float32, (512, 512, 3), (123, 234)),
    (np.float64, (512, 512, 3), (123, 234)),
]


def agreement(seed: int) -> None:
    rng = np.random.default_rng(seed)
    print(f"{'class':8} {'input':>14} {'output':>10} {'equal %':>10} {'differ':>7} {'max diff':>10}")
    for dtype, shape, (rows, cols) in CASES:
        if isinstance(shape, str):
            top = np.iinfo(dtype).max
            a = np.floor(make_sample(512).astype(np.float64) * top + 0.5).astype(dtype)
        elif np.dtype(dtype).kind == "f":
            a = rng.random(shape).astype(dtype)
        else:
            info = np.iinfo(dtype)
            a = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
        ours = imresize(a, (rows, cols)).astype(np.float64)
        theirs = model.imresize(a, rows, cols)
        differ = int(np.count_nonzero(ours != theirs))
        name = shape if isinstance(shape, str) else "x".join(map(str, shape))
        print(f"{np.dtype(dtype).name:8} {name:>14} {rows}x{cols:<6} "
              f"{100 * (1 - differ / ours.size):10.4f} {differ:7d} {np.abs(ours - theirs).max():10.3g}")


def median_time(call, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def timing(repeat: int) -> None:
    rng = np.random.default_rng(1)
    image = rng.integers(0, 256, (3000, 4000, 3), dtype=np.uint8)
    as_float = image.astype(np.float32)
    for rows, cols in ((750, 1000), (6000, 8000)):
        # Interleaved, so that both see the same load.
        t_imresize, t_cubic = [], []
        for _ in range(repeat):
            t_imresize.append(median_time(lambda: imresize(image, (rows, cols)), 1))
            t_cubic.append(median_time(lambda: tresvale.cubic_resize(as_float, rows, cols), 1))
        a, b = statistics.median(t_imresize), statistics.median(t_cubic)
        print(f"3000x4000x3 uint8 -> {rows}x{cols}: imresize {a * 1e3:.0f} ms, "
              f"cubic_resize (float32) {b * 1e3:.0f} ms, ratio {a / b:.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    agreement(args.seed)
    timing(args.repeat)


if __name__ == "__main__":
    main()
