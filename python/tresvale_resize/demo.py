"""The demo: a synthetic detailed sample, the four reductions of it and a
comparison sheet."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

import tresvale

from .convert import F32, from_float
from .errors import FileError
from .writing import write_atomically

__all__ = ["DEMO_FACTOR", "DEMO_CROPS", "make_sample", "demo_results", "comparison_sheet", "run_demo"]


def make_sample(size: int = 512) -> F32:
    """A deterministic detailed RGB test image in [0, 1]: a zone plate, line
    gratings at several angles and pitches, text-like strokes, a noise
    texture and smooth colour ramps. Made from arithmetic alone."""
    n = size
    half = n // 2
    y, x = np.mgrid[0:n, 0:n].astype(np.float64)
    img = np.zeros((n, n, 3), dtype=np.float64)

    # Top left: zone plate, whose local frequency rises towards the corners.
    cy = cx = half / 2
    r2 = (y - cy) ** 2 + (x - cx) ** 2
    zone = 0.5 + 0.5 * np.cos(np.pi * r2 / (1.4 * half))
    q = (slice(0, half), slice(0, half))
    img[q] = zone[q][:, :, None]

    # Top right: one-pixel lines at four angles and pitches, on colour.
    q = (slice(0, half), slice(half, n))
    yy, xx = y[q], x[q] - half
    band = (yy // (half // 4)).astype(int)
    pitch = np.choose(band, [3.0, 4.0, 5.0, 7.0])
    angle = np.choose(band, [0.0, np.pi / 6, np.pi / 3, np.pi / 2])
    t = xx * np.cos(angle) + yy * np.sin(angle)
    lines = (np.mod(t, pitch) < 1.0).astype(np.float64)
    base = np.stack([0.85 - 0.4 * yy / half, 0.55 + 0.3 * xx / half, 0.3 + 0.5 * yy / half], -1)
    img[q] = base * (1.0 - 0.85 * lines[:, :, None])

    # Bottom left: text-like strokes, short dark segments in a grid of cells.
    q = (slice(half, n), slice(0, half))
    page = np.full((half, half), 0.95)
    rng = np.random.default_rng(20240601)
    cell = 12
    for top in range(4, half - cell, cell + 4):
        for left in range(4, half - cell, cell - 3):
            for _ in range(int(rng.integers(2, 4))):
                y0, x0 = rng.integers(0, cell, 2)
                y1, x1 = rng.integers(0, cell, 2)
                steps = int(max(abs(y1 - y0), abs(x1 - x0))) + 1
                ys = np.rint(np.linspace(y0, y1, steps)).astype(int) + top
                xs = np.rint(np.linspace(x0, x1, steps)).astype(int) + left
                page[ys, xs] = 0.08
    img[q] = page[:, :, None] * np.array([1.0, 0.97, 0.9])

    # Bottom right: noise texture over colour ramps, with bright specks.
    q = (slice(half, n), slice(half, n))
    noise = rng.random((half, half))
    yy, xx = (y[q] - half) / half, (x[q] - half) / half
    ramp = np.stack([xx, 1.0 - yy, 0.5 + 0.5 * np.sin(6.0 * np.pi * (xx + yy))], -1)
    tex = 0.6 * ramp + 0.4 * noise[:, :, None]
    specks = rng.random((half, half)) < 0.004
    tex[specks] = 1.0
    img[q] = tex
    return np.clip(img, 0.0, 1.0).astype(np.float32)


DEMO_FACTOR = 4
# Crops (top, left, side) in output pixels: text-like strokes, and the
# gratings where the line angle changes.
DEMO_CROPS = ((72, 6, 20), (26, 84, 20))


def demo_results(sample: F32) -> list[tuple[str, str, F32]]:
    h, w = sample.shape[0] // DEMO_FACTOR, sample.shape[1] // DEMO_FACTOR
    return [
        ("box (l = 0)", "box", tresvale.dpid_resize(sample, h, w, 0.0)),
        ("DPID l = 0.5", "dpid_0.5", tresvale.dpid_resize(sample, h, w, 0.5)),
        ("DPID l = 1", "dpid_1", tresvale.dpid_resize(sample, h, w, 1.0)),
        ("cubic_resize", "cubic", tresvale.cubic_resize(sample, h, w)),
    ]


def _enlarge(image: npt.NDArray[Any], k: int) -> npt.NDArray[Any]:
    return np.repeat(np.repeat(image, k, 0), k, 1)


def comparison_sheet(sample: F32, results: Sequence[tuple[str, F32]],
                     zoom: int = 2, crop_zoom: int = 8,
                     crops: Sequence[tuple[int, int, int]] = DEMO_CROPS) -> "object":
    """One column per result: the whole result enlarged `zoom` times and each
    crop enlarged `crop_zoom` times, all nearest neighbour, crops outlined in
    red. The first column holds the same crops of the original."""
    from PIL import Image, ImageDraw, ImageFont

    factor = sample.shape[0] // results[0][1].shape[0]
    out_h, out_w = results[0][1].shape[:2]
    pad, label_h = 8, 16
    crop_px = max(side for _, _, side in crops) * crop_zoom
    col_w = max(out_w * zoom, crop_px)
    top_h = out_h * zoom
    sheet_h = pad + label_h + top_h + len(crops) * (pad + crop_px) + pad
    columns = 1 + len(results)
    canvas = Image.new("RGB", (pad + columns * (col_w + pad), sheet_h), (255, 255, 255))
    draw = ImageDraw.Draw(canvas)
    font = ImageFont.load_default()

    def paste(image: npt.NDArray[Any], x: int, y: int) -> None:
        canvas.paste(Image.fromarray(from_float(image.astype(np.float32), 255).astype(np.uint8)), (x, y))

    for k in range(columns):
        x0 = pad + k * (col_w + pad)
        label = "original (crops)" if k == 0 else results[k - 1][0]
        draw.text((x0, pad), label, fill=(0, 0, 0), font=font)
        y_top = pad + label_h
        if k > 0:
            image = results[k - 1][1]
            paste(_enlarge(image, zoom), x0, y_top)
            for top, left, side in crops:
                draw.rectangle([x0 + left * zoom - 1, y_top + top * zoom - 1,
                                x0 + (left + side) * zoom, y_top + (top + side) * zoom],
                               outline=(255, 0, 0))
        for n, (top, left, side) in enumerate(crops):
            y = y_top + top_h + pad + n * (pad + crop_px)
            if k == 0:
                piece = sample[top * factor:(top + side) * factor, left * factor:(left + side) * factor]
                paste(_enlarge(piece, max(1, crop_zoom // factor)), x0, y)
            else:
                piece = results[k - 1][1][top:top + side, left:left + side]
                paste(_enlarge(piece, crop_zoom), x0, y)
    return canvas


def run_demo(folder: Path, overwrite: bool) -> int:
    from PIL import Image

    sample = make_sample()
    results = demo_results(sample)
    outputs: list[tuple[str, object]] = [("sample.png", Image.fromarray(from_float(sample, 255).astype(np.uint8)))]
    for _, stem, image in results:
        outputs.append((f"sample_{stem}.png", Image.fromarray(from_float(image, 255).astype(np.uint8))))
    outputs.append(("comparison.png", comparison_sheet(sample, [(lbl, img) for lbl, _, img in results])))
    failures = 0
    for name, picture in outputs:
        try:
            write_atomically(picture, folder / name, "PNG", overwrite)
        except FileError as exc:
            failures += 1
            print(f"tresvale-resize: {folder / name}: {exc}", file=sys.stderr)
    if not failures:
        print(f"wrote {folder / 'comparison.png'} and the images it compares")
    return 1 if failures else 0
