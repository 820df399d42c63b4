"""What tresvale's results are exact to, measured: the figures of the README's
table "What is exact to what".

    python docs/exactness.py            (needs the package installed, or PYTHONPATH)

1. cubic_resize against MATLAB's bicubic imresize computed in double precision.
   The float64 model below is written from the algorithm as MATLAB documents
   and implements it: Keys' cubic kernel with a = -0.5; when shrinking by
   scale s the kernel is s * k(s * x) and its width 4 / s; output sample x
   (1-based) sits at u = x / s + 0.5 * (1 - 1 / s); its taps are
   left = floor(u - width / 2) and the next ceil(width) + 1 samples; weights
   are normalised to sum 1; positions outside the image are mirrored
   (1..n, n..1 repeated); columns whose weight is zero in every row are
   dropped; the dimension with the smaller scale is resized first, rows
   first on equal scales. Sizes give the scale out / in in double.
   Printed: the largest difference in float32 units in the last place of the
   double result, the largest absolute difference, and the share of 8-bit
   values equal after rounding both results once (x 255, half away from
   zero, saturated), at integer shrinks, other shrinks and enlargements.
   For equal scales, also what MATLAB's rows-first order changes against
   tresvale's width-first order: on float images, and on uint8 images
   rounded after each pass as MATLAB's imresize does for integer classes.

2. dpid_resize against DPID with the published algorithm's border rule. The
   published method normalises the 3 x 3 guidance over the neighbours that
   exist; tresvale clamps the neighbour index to the edge cell, so all nine
   terms are present. Both rules are modelled in float64 (footprints,
   coverage weights, region averages, guidance, weights cov * D^l with D the
   Euclidean distance over RGB). Printed: the largest difference, in levels of
   255, inside (every output pixel but the outer ring) and on the outer ring,
   at l = 0.5 and l = 1 (l = 0 as a control: the guidance then plays no part).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import content  # noqa: E402

try:
    import tresvale
except ImportError:
    sys.exit("tresvale is not importable: pip install . (or set PYTHONPATH to a build)")

F32, F64 = np.float32, np.float64


# ---------------------------------------------------------------- MATLAB model

def keys_cubic(x: np.ndarray) -> np.ndarray:
    ax = np.abs(x)
    ax2, ax3 = ax * ax, ax * ax * ax
    return ((1.5 * ax3 - 2.5 * ax2 + 1.0) * (ax <= 1.0)
            + (-0.5 * ax3 + 2.5 * ax2 - 4.0 * ax + 2.0) * ((ax > 1.0) & (ax <= 2.0)))


def matlab_contributions(in_len: int, out_len: int, scale: float,
                         float32_positions: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """Weights (out_len x K, float64) and zero-based source indices. With
    float32_positions the scale, the sample positions u and the distances
    u - m are rounded as the float32 rule computes them (the weights are still
    evaluated in double): what is left of a difference then is the rounding
    of the weights and sums."""
    if scale < 1.0:
        width = 4.0 / scale

        def kernel(x: np.ndarray) -> np.ndarray:
            return scale * keys_cubic(scale * x)
    else:
        width = 4.0
        kernel = keys_cubic
    x = np.arange(1, out_len + 1, dtype=F64)
    if float32_positions:
        inv = F32(1.0) / F32(scale)
        u = ((x.astype(F32) * inv) + (F32(1.0) - inv) * F32(0.5)).astype(F64)
        left = np.floor((u.astype(F32) - F32(width) * F32(0.5)).astype(F64))
    else:
        u = x / scale + 0.5 * (1.0 - 1.0 / scale)
        left = np.floor(u - width / 2.0)
    taps = int(np.ceil(width)) + 2
    indices = left[:, None] + np.arange(taps)[None, :]          # 1-based
    if float32_positions:
        dist = ((u[:, None].astype(F32) - (indices - 1).astype(F32)) + F32(-1.0)).astype(F64)
    else:
        dist = u[:, None] - indices
    weights = kernel(dist)
    weights = weights / weights.sum(axis=1, keepdims=True)
    mirror = np.concatenate([np.arange(in_len), np.arange(in_len)[::-1]])
    indices = mirror[np.mod(indices.astype(np.int64) - 1, 2 * in_len)]
    keep = np.any(weights != 0.0, axis=0)
    return weights[:, keep], indices[:, keep]


def resize_dim(a: np.ndarray, weights: np.ndarray, indices: np.ndarray, axis: int) -> np.ndarray:
    a = np.moveaxis(a, axis, 0)
    out = np.zeros((weights.shape[0],) + a.shape[1:], F64)
    extra = (slice(None),) + (None,) * (a.ndim - 1)
    for k in range(weights.shape[1]):   # taps in order, summed in double
        out += weights[:, k][extra] * a[indices[:, k]]
    return np.moveaxis(out, 0, axis)


def matlab_imresize(a: np.ndarray, h: int, w: int, rows_first_on_ties: bool = True,
                    round_each_pass: bool = False, float32_positions: bool = False) -> np.ndarray:
    """MATLAB's bicubic imresize to h x w, in double. With round_each_pass the
    result of each pass is rounded half away from zero and saturated to
    0..255, as imresize does for uint8 images."""
    scale = (h / a.shape[0], w / a.shape[1])
    if float32_positions:
        scale = (float(F32(h) / F32(a.shape[0])), float(F32(w) / F32(a.shape[1])))
    order = sorted((0, 1), key=lambda d: scale[d])       # stable: rows first on a tie
    if not rows_first_on_ties and scale[0] == scale[1]:
        order = [1, 0]
    out = a.astype(F64)
    for d in order:
        n_out = (h, w)[d]
        weights, indices = matlab_contributions(a.shape[d], n_out, scale[d], float32_positions)
        out = resize_dim(out, weights, indices, d)
        if round_each_pass:
            out = np.clip(round_half_away(out), 0, 255)
    return out


def round_half_away(x: np.ndarray) -> np.ndarray:
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def to_uint8(x: np.ndarray) -> np.ndarray:
    return np.clip(round_half_away(np.asarray(x, F64) * 255.0), 0, 255).astype(np.uint8)


def ulp_error(ours: np.ndarray, ref: np.ndarray) -> np.ndarray:
    """|ours - ref| in units of the float32 spacing at ref."""
    spacing = np.spacing(np.abs(ref).astype(F32)).astype(F64)
    return np.abs(ours.astype(F64) - ref) / spacing


# ------------------------------------------------------------------ DPID model

def footprint_axis(n_in: int, n_out: int) -> tuple[np.ndarray, np.ndarray]:
    """Per output index: the source indices of its footprint (padded) and
    their coverage factors (0 where padded), in double."""
    s = n_in / n_out
    q = np.arange(n_out, dtype=F64)
    y0, y1 = q * s, q * s + s
    start = np.floor(y0).astype(np.int64)
    stop = np.minimum(np.ceil(y1), n_in).astype(np.int64)
    span = int((stop - start).max())
    r = start[:, None] + np.arange(span)[None, :]
    valid = r < stop[:, None]
    f0 = np.minimum(1.0, 1.0 - np.maximum(0.0, y0[:, None] - r))
    f1 = np.minimum(1.0, 1.0 - np.maximum(0.0, (r + 1) - y1[:, None]))
    return np.minimum(r, n_in - 1), np.where(valid, f0 * f1, 0.0)


def dpid_model(img: np.ndarray, h: int, w: int, lam: float, border: str) -> np.ndarray:
    """DPID of an H x W x 3 image in double; border "clamp" (tresvale's rule)
    or "existing" (the guidance normalised over the neighbours that exist)."""
    img = img.astype(F64)
    ry, fy = footprint_axis(img.shape[0], h)
    rx, fx = footprint_axis(img.shape[1], w)
    patch = img[ry[:, None, :, None], rx[None, :, None, :]]          # h, w, ny, nx, 3
    cov = fy[:, None, :, None] * fx[None, :, None, :]                 # h, w, ny, nx
    area = (patch * cov[..., None]).sum(axis=(2, 3)) / np.maximum(cov.sum(axis=(2, 3)), 2.0 ** -23)[..., None]
    kernel = np.array([[1.0, 2.0, 1.0], [2.0, 4.0, 2.0], [1.0, 2.0, 1.0]])
    if border == "clamp":
        padded = np.pad(area, ((1, 1), (1, 1), (0, 0)), mode="edge")
        norm = np.full((h, w), 16.0)
    else:
        padded = np.pad(area, ((1, 1), (1, 1), (0, 0)))
        ones = np.pad(np.ones((h, w)), 1)
        norm = sum(kernel[a, b] * ones[a:a + h, b:b + w] for a in range(3) for b in range(3))
    guide = sum(kernel[a, b] * padded[a:a + h, b:b + w] for a in range(3) for b in range(3)) / norm[..., None]
    if lam == 0.0:
        weight = cov
    else:
        dist = np.sqrt(((guide[:, :, None, None, :] - patch) ** 2).sum(axis=-1))
        weight = cov * dist ** lam
    total = weight.sum(axis=(2, 3))
    mean = (patch * weight[..., None]).sum(axis=(2, 3)) / np.where(total > 0, total, 1.0)[..., None]
    return np.where((total > 0)[..., None], mean, guide)


def ring_and_inside(diff: np.ndarray) -> tuple[float, float]:
    inside = diff[1:-1, 1:-1].max()
    ring = max(diff[0].max(), diff[-1].max(), diff[:, 0].max(), diff[:, -1].max())
    return float(inside), float(ring)


# ---------------------------------------------------------------------- report

CUBIC_CASES = [  # (kind, source crop (rows, cols), h, w)
    ("integer shrink", (1008, 1512), 504, 756),
    ("integer shrink", (1008, 1512), 336, 504),
    ("integer shrink", (1008, 1512), 252, 378),
    ("integer shrink", (1008, 1512), 126, 189),
    ("other shrink", (1008, 1512), 756, 1134),
    ("other shrink", (1008, 1512), 373, 559),
    ("other shrink", (512, 512), 123, 234),
    ("other shrink", (1008, 1512), 100, 300),
    ("enlargement", (252, 378), 504, 756),
    ("enlargement", (252, 378), 378, 567),
    ("enlargement", (123, 234), 455, 866),
    ("enlargement", (252, 378), 300, 1000),
]


def ulp_on_values(ours: np.ndarray, ref: np.ndarray) -> float:
    """The largest ulp error over outputs of at least one 8-bit level in
    magnitude (near zero a relative measure says nothing)."""
    big = np.abs(ref) >= 1.0 / 255.0
    return float(ulp_error(ours[big], ref[big]).max())


def cubic_report(photo: np.ndarray) -> None:
    rng = np.random.default_rng(1)
    print("cubic_resize against MATLAB's bicubic imresize in double precision")
    print("(ulp: float32 units in the last place of the double result, over outputs >= 1/255;")
    print(" |d|: the largest difference in levels of 255; uint8: both rounded once, x 255;")
    print(" within: where they differ, the double result is this close to half a level)")
    print(f"{'kind':15} {'case':22} {'photo ulp':>9} {'|d|':>8} {'uint8 equal':>12} {'within':>7}"
          f" {'noise ulp':>10} {'|d|':>8} {'float32 positions: ulp':>23} {'|d|':>8}")
    for kind, (rows, cols), h, w in CUBIC_CASES:
        img = (photo[:rows, :cols].astype(F32) / F32(255.0)).astype(F32)
        ref = matlab_imresize(img, h, w)
        ours = tresvale.cubic_resize(img, h, w)
        differ = to_uint8(ours) != to_uint8(ref)
        equal = 100 - np.mean(differ) * 100
        # How far from the half-way point between two levels the double
        # result lies where the two roundings differ.
        level = ref[differ] * 255
        margin = float(np.abs(level - np.floor(level) - 0.5).max()) if differ.any() else 0.0
        noise = rng.random((rows, cols, 3), dtype=F32)
        nref = matlab_imresize(noise, h, w)
        nours = tresvale.cubic_resize(noise, h, w)
        pref = matlab_imresize(noise, h, w, float32_positions=True)
        print(f"{kind:15} {f'{rows}x{cols} -> {h}x{w}':22} {ulp_on_values(ours, ref):9.2f}"
              f" {np.abs(ours - ref).max() * 255:8.5f} {equal:11.4f}% {margin:7.5f} {ulp_on_values(nours, nref):10.2f}"
              f" {np.abs(nours - nref).max() * 255:8.5f} {ulp_on_values(nours, pref):23.2f}"
              f" {np.abs(nours - pref).max() * 255:8.5f}")
    print("\nequal scales: tresvale resizes width first, MATLAB rows first")
    print(f"{'case':22} {'ulp vs rows first':>18} {'vs width first':>15} {'rows/width in double':>21}"
          f" {'uint8 rounded per pass: differ':>31} {'max':>4}")
    u8 = photo[:1008, :1512].astype(F64)
    img = (photo[:1008, :1512].astype(F32) / F32(255.0)).astype(F32)
    for h, w in [(504, 756), (252, 378), (126, 189)]:
        ours = tresvale.cubic_resize(img, h, w)
        rows_first = matlab_imresize(img, h, w)
        width_first = matlab_imresize(img, h, w, rows_first_on_ties=False)
        a = matlab_imresize(u8, h, w, round_each_pass=True)
        b = matlab_imresize(u8, h, w, rows_first_on_ties=False, round_each_pass=True)
        print(f"{f'1008x1512 -> {h}x{w}':22} {ulp_on_values(ours, rows_first):18.2f}"
              f" {ulp_on_values(ours, width_first):15.2f} {np.abs(rows_first - width_first).max():21.1e}"
              f" {np.mean(a != b) * 100:30.3f}% {np.abs(a - b).max():4.0f}")


DPID_CASES = [  # (content, h, w)
    ("photograph", 1050 // 4, 1680 // 4),
    ("photograph", 300, 480),
    ("screenshot", 200, 320),
    ("screenshot", 320, 512),
    ("map", 225, 300),
    ("random", 64, 96),
]


def dpid_report(images: dict[str, np.ndarray]) -> None:
    print("\ndpid_resize against DPID in double, levels of 255 (inside / outer ring)")
    print(f"{'content':11} {'case':22} {'l':>4} {'vs clamped edges':>17} {'vs existing neighbours':>23}")
    for name, h, w in DPID_CASES:
        img = (images[name].astype(F32) / F32(255.0)).astype(F32)
        case = f"{img.shape[0]}x{img.shape[1]} -> {h}x{w}"
        for lam in (0.0, 0.5, 1.0):
            ours = tresvale.dpid_resize(img, h, w, lam).astype(F64)
            same = ring_and_inside(np.abs(ours - dpid_model(img, h, w, lam, "clamp")).max(axis=-1) * 255)
            other = ring_and_inside(np.abs(ours - dpid_model(img, h, w, lam, "existing")).max(axis=-1) * 255)
            print(f"{name:11} {case:22} {lam:4} {same[0]:8.4f} /{same[1]:7.4f} {other[0]:13.4f} /{other[1]:8.3f}",
                  flush=True)


def main() -> None:
    photo = content.photograph()
    cubic_report(photo)
    rng = np.random.default_rng(2)
    images = {"photograph": photo, "screenshot": content.screenshot(), "map": content.town_map(),
              "random": (rng.random((256, 384, 3)) * 255).astype(np.uint8)}
    dpid_report(images)


if __name__ == "__main__":
    main()
