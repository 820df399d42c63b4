"""Speed of cubic_resize against its peers, one thread, side by side in one run.

    PYTHONPATH=<build dir> python bench/bench_cubic.py [--repeats N] [--quick] [--cpu N]

The process pins itself to one CPU (the highest it may run on, or --cpu N), and every
peer's calls alternate with tresvale's, so that both see the same load of a
shared machine. The four target ratios are printed side by side at the end.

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
    (0, "cv2 INTER_AREA", 0.8, "max"),
    (1, "cv2 INTER_AREA", 0.35, "max"),
    (2, "cv2 INTER_CUBIC", 0.75, "max"),
    (3, "cv2 INTER_AREA", 1.2, "max"),
]
SPEEDUPS = [("torch bicubic antialias", 5.0), ("Pillow F bicubic", 20.0), ("cykooz catmull_rom", 1.0)]


def interleaved_medians(fns, repeats, budget=6.0):
    """Median time of each callable, their calls alternating; and the count."""
    for fn in fns:
        fn()  # warm up: page faults, caches, lazy initialisation
    times = [[] for _ in fns]
    start = time.perf_counter()
    while len(times[0]) < repeats and (len(times[0]) < 3 or time.perf_counter() - start < budget):
        for fn, t in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [float(np.median(t)) for t in times], len(times[0])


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
    parser.add_argument("--cpu", type=int, default=None, help="CPU to pin to (default: the current one)")
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})
        print(f"pinned to CPU {cpu}, one thread\n")
    rng = np.random.default_rng(0)
    results = {}
    for n, (label, shape, h, w) in enumerate(CASES):
        img = rng.random(shape, dtype=F)
        ours_fn = lambda: tresvale.cubic_resize(img, h, w)  # noqa: E731
        print(f"{label}:")
        for name, fn in peers(img, h, w):
            if args.quick and not name.startswith("cv2"):
                continue
            if fn is None:
                print(f"    {name}: not measurable (not installed or no float32 pixel type)")
                continue
            (ours, t), reps = interleaved_medians([ours_fn, fn], args.repeats)
            results[(n, name)] = ours / t
            print(f"    tresvale {ours * 1e3:7.2f} ms  {name}: {t * 1e3:7.2f} ms (medians of {reps}, alternating);"
                  f" tresvale/peer = {ours / t:.3f}  peer/tresvale = {t / ours:.1f}")
    print("\ntargets (tresvale/peer, side by side):")
    cells = []
    for n, name, bound, _ in TARGETS:
        r = results.get((n, name))
        text = "n/a" if r is None else f"{r:.3f} {'ok' if r <= bound else 'MISSED'}"
        cells.append((f"{CASES[n][0]} / {name.replace('cv2 ', '')} (<= {bound})", text))
    width = max(len(head) for head, _ in cells)
    for head, text in cells:
        print(f"  {head:<{width}}  {text}")
    for name, bound in SPEEDUPS:
        for n in range(len(CASES)):
            r = results.get((n, name))
            if r is not None:
                s = 1.0 / r
                print(f"  {CASES[n][0]}: {name}/tresvale = {s:.1f} (target >= {bound}) {'ok' if s >= bound else 'MISSED'}")


if __name__ == "__main__":
    main()
