"""Cutting a resized image that covers its box down to the box.

"centre" takes the middle. "attention" takes the window where the image
draws the eye most, by a measure in the spirit of vipsthumbnail's
``--smartcrop attention``; per pixel (values in [0, 1]):

* edges: |dY/dx| + |dY/dy| of the luma Y = 0.2126 R + 0.7152 G + 0.0722 B
  (forward differences, the grey value itself for grey images);
* saturation: max(R, G, B) - min(R, G, B);
* skin tones: 1 where R > G > B, R - B from 0.08 to 0.5 and G - B at most
  two thirds of R - B (a loose box around the hues of skin), else 0;

energy = edges + 0.5 saturation + 0.5 skin, times alpha when there is one.
A filled image overhangs its box along one axis only (the other is the
box's side), so the window slides along that axis: its offset is the one
whose window holds the most energy, the one nearest the centre among equals.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["energy", "window", "cut"]

F32 = npt.NDArray[np.float32]

_LUMA = np.array([0.2126, 0.7152, 0.0722], dtype=np.float64)


# Rows measured at once, so that the measure of a large result needs little
# memory beside it.
_BLOCK_ROWS = 64


def energy(colour: F32, alpha: F32 | None = None, top: int = 0,
           bottom: int | None = None) -> npt.NDArray[np.float64]:
    """The attention measure of rows top to bottom - 1 of colour (H x W or
    H x W x 3); the row below them, if any, gives their vertical edges."""
    height = colour.shape[0]
    bottom = height if bottom is None else bottom
    rows = bottom - top
    c = np.clip(colour[top:min(bottom + 1, height)].astype(np.float64), 0.0, 1.0)
    luma = c if c.ndim == 2 else c @ _LUMA
    edges = np.zeros((rows, luma.shape[1]))
    edges[:, :-1] += np.abs(np.diff(luma[:rows], axis=1))
    below = np.abs(np.diff(luma, axis=0))
    edges[:below.shape[0]] += below[:rows]
    total = edges
    if c.ndim == 3:
        c = c[:rows]
        r, g, b = c[:, :, 0], c[:, :, 1], c[:, :, 2]
        saturation = c.max(axis=2) - c.min(axis=2)
        spread = r - b
        skin = (r > g) & (g > b) & (spread >= 0.08) & (spread <= 0.5) & (g - b <= spread * (2 / 3))
        total = edges + 0.5 * saturation + 0.5 * skin
    if alpha is not None:
        total = total * np.clip(alpha[top:bottom].astype(np.float64), 0.0, 1.0)
    return total


def _best_offset(profile: npt.NDArray[np.float64], length: int) -> int:
    """The start of the `length`-long window of `profile` with the largest
    sum; the one nearest the centre among equal sums."""
    slack = profile.size - length
    if slack <= 0:
        return 0
    sums = np.concatenate([[0.0], np.cumsum(profile)])
    windows = sums[length:] - sums[:-length]
    best = windows.max()
    # Sums of many terms differ by rounding; what is within it is a tie.
    candidates = np.flatnonzero(windows >= best - 1e-9 * max(1.0, abs(best)))
    centre = slack / 2
    return int(candidates[np.argmin(np.abs(candidates - centre))])


def window(colour: F32, alpha: F32 | None, size: tuple[int, int], how: str) -> tuple[int, int]:
    """(top, left) of the size = (h, w) window that `how` picks."""
    height, width = colour.shape[:2]
    h, w = size
    if how == "centre":
        return (height - h) // 2, (width - w) // 2
    by_row = np.zeros(height)
    by_column = np.zeros(width)
    for top in range(0, height, _BLOCK_ROWS):
        e = energy(colour, alpha, top, min(top + _BLOCK_ROWS, height))
        by_row[top:top + e.shape[0]] = e.sum(axis=1)
        by_column += e.sum(axis=0)
    return _best_offset(by_row, h), _best_offset(by_column, w)


def cut(colour: F32, alpha: F32 | None, size: tuple[int, int], how: str
        ) -> tuple[F32, F32 | None]:
    """colour and alpha cut to size = (h, w) where `how` says."""
    top, left = window(colour, alpha, size, how)
    h, w = size
    part: Any = (slice(top, top + h), slice(left, left + w))
    out = np.ascontiguousarray(colour[part])
    return out, None if alpha is None else np.ascontiguousarray(alpha[part])
