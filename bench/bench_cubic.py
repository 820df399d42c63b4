"""Speed of cubic_resize against its peers, one thread, side by side in one run.

    PYTHONPATH=<build dir> python bench/bench_cubic.py [--repeats N] [--quick]

Peers: cv2.resize (INTER_AREA and INTER_CUBIC), torch's antialiased bicubic
interpolate, Pillow's bicubic resize of float ("F") images, one per channel,
and cykooz-resizer's Catmull-Rom convolution on float32 pixels. Each peer gets
its input already in its own format; only the resize is timed. Ratios are of
medians: time of tresvale / time of the peer (below 1 means tresvale is faster).
"""

import argparse
import os
import time

os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spin on other cores

import numpy as np

import tresvale

F = np.float32

CASES = [
    ("3000x4000x3 -> 750x1000", (3000, 4000, 3), 750, 1000),
    ("3000x4000x3 -> 1300x1700", (3000, 4000, 3), 1300, 1700),
    ("1000x750x3 -> 2000x1500", (1000, 750, 3), 2000, 1500),
    ("4096x4096 grey -> 1024x1024", (4096, 4096), 1024, 1024),
]

# (case index, peer, bound, kind): "max" = tresvale/peer at most bound,
# "speedup" = peer/tresvale at least bound.
TARGETS = [
    (0, "cv2 INTER_AREA", 1.0, "max"),
    (1, "cv2 INTER_AREA", 0.4, "max"),
    (2, "cv2 INTER_CUBIC", 0.7, "max"),
    (3, "cv2 INTER_AREA", 1.6, "max"),
]
SPEEDUPS = [("torch bicubic antialias", 5.0), ("Pillow F bicubic", 20.0), ("cykooz catmull_rom", 1.0)]


def median_time(fn, repeats, budget=3.0):
    fn()  # warm up: page faults, caches, lazy initialisation
    times = []
    start = time.perf_counter()
    while len(times) < repeats and (len(times) < 3 or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times)), len(times)


def peers(img, h, w):
    """(name, callable) for every peer that can be imported."""
    out = []
    try:
        import cv2

        cv2.setNumThreads(1)
        out.append(("cv2 INTER_AREA", lambda: cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA)))
        out.append(("cv2 INTER_CUBIC", lambda: cv2.resize(img, (w, h), interpolation=cv2.INTER_CUBIC)))
    except ImportError:
        pass
    try:
        import torch
        import torch.nn.functional as tf

        torch.set_num_threads(1)
        t = torch.from_numpy(np.ascontiguousarray(np.moveaxis(img, -1, 0) if img.ndim == 3 else img[None]))[None]

        def run_torch():
            with torch.no_grad():
                return tf.interpolate(t, size=(h, w), mode="bicubic", antialias=True, align_corners=False)

        out.append(("torch bicubic antialias", run_torch))
    except ImportError:
        pass
    try:
        from PIL import Image

        planes = [img] if img.ndim == 2 else [np.ascontiguousarray(img[:, :, k]) for k in range(img.shape[2])]
        images = [Image.fromarray(p, mode="F") if hasattr(Image, "fromarray") else None for p in planes]

        def run_pillow():
            return [im.resize((w, h), Image.Resampling.BICUBIC, reducing_gap=None) for im in images]

        out.append(("Pillow F bicubic", run_pillow))
    except ImportError:
        pass
    try:
        import cykooz_resizer as cr

        pixel = cr.PixelType.F32x3 if img.ndim == 3 else cr.PixelType.F32
        src = cr.ImageData(img.shape[1], img.shape[0], pixel, img.tobytes())
        dst = cr.ImageData(w, h, pixel)
        resizer = cr.Resizer()
        options = cr.ResizeOptions(resize_alg=cr.ResizeAlg.convolution(cr.FilterType.catmull_rom),
                                   thread_pool=cr.ResizerThreadPool(1))
        out.append(("cykooz catmull_rom", lambda: resizer.resize(src, dst, options)))
    except ImportError:
        out.append(("cykooz catmull_rom", None))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--quick", action="store_true", help="tresvale and cv2 only")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    results = {}
    for n, (label, shape, h, w) in enumerate(CASES):
        img = rng.random(shape, dtype=F)
        ours, reps = median_time(lambda: tresvale.cubic_resize(img, h, w), args.repeats)
        print(f"{label}: tresvale {ours * 1e3:.2f} ms (median of {reps})")
        for name, fn in peers(img, h, w):
            if args.quick and not name.startswith("cv2"):
                continue
            if fn is None:
                print(f"    {name}: not measurable (not installed or no float32 pixel type)")
                continue
            t, reps = median_time(fn, args.repeats)
            results[(n, name)] = ours / t
            print(f"    {name}: {t * 1e3:.2f} ms (median of {reps}); tresvale/peer = {ours / t:.3f}"
                  f"  peer/tresvale = {t / ours:.1f}")
    print("\ntargets:")
    for n, name, bound, _ in TARGETS:
        r = results.get((n, name))
        if r is not None:
            print(f"  {CASES[n][0]}: tresvale/{name} = {r:.3f} (target <= {bound}) {'ok' if r <= bound else 'MISSED'}")
    for name, bound in SPEEDUPS:
        for n in range(len(CASES)):
            r = results.get((n, name))
            if r is not None:
                s = 1.0 / r
                print(f"  {CASES[n][0]}: {name}/tresvale = {s:.1f} (target >= {bound}) {'ok' if s >= bound else 'MISSED'}")


if __name__ == "__main__":
    main()
