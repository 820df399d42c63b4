"""A decoded image (integer codes) resized band by band into integer codes.

Only a band of the input is ever held as float32: the band entry converts
integer rows itself, and where the tool works on float32 values first (sRGB
to linear light, colour premultiplied by alpha) those steps are done here on
the band's input rows alone, then undone on its output rows. Every output
element is the same sums of the same float32 values as the whole-image
functions give, so the codes are those of the whole-image path."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator, Literal, cast

import numpy as np
import numpy.typing as npt

from ._bands import cubic_plan, dpid_plan, input_rows, resize_rows
from .colour import linear_to_srgb, srgb_to_linear
from .convert import from_float, to_float

__all__ = ["BAND_BYTES", "BandPlan", "resize_codes", "band_bytes"]

Codes = npt.NDArray[Any]

# The float32 input rows one band works on, in bytes: large enough that a
# band's fixed costs vanish, small enough to stay near the cache.
BAND_BYTES = 4 << 20

Sample = Literal["uint8", "uint16", "float32"]
_DTYPE: dict[int, Sample] = {255: "uint8", 65535: "uint16"}


def _plan(method: str, shape: tuple[int, ...], h: int, w: int, lam: float) -> Any:
    planned = cast("tuple[int, int] | tuple[int, int, int]", shape)
    if method == "dpid":
        return dpid_plan(planned, h, w, lam)
    return cubic_plan(planned, h, w)


@dataclass
class BandPlan:
    """The plans of one resize (colour, and alpha when there is one) and its
    bands of output rows."""
    colour: Any
    alpha: Any | None
    height: int
    width: int
    planes: int
    h: int
    w: int

    @classmethod
    def make(cls, method: str, shape: tuple[int, ...], alpha: bool, h: int, w: int,
             lam: float) -> "BandPlan":
        colour = _plan(method, shape, h, w, lam)
        alpha_plan = _plan(method, shape[:2], h, w, lam) if alpha else None
        planes = shape[2] if len(shape) == 3 else 1
        return cls(colour, alpha_plan, shape[0], shape[1], planes, h, w)

    def rows_per_band(self) -> int:
        """Output rows per band: about BAND_BYTES of float32 input rows."""
        per_row = 4 * self.width * (self.planes + (1 if self.alpha is not None else 0))
        rows_in = max(1, BAND_BYTES // max(1, per_row))
        return max(1, min(self.h, rows_in * self.h // max(1, self.height)))

    def bands(self, start: int = 0, stop: int | None = None) -> Iterator[tuple[int, int]]:
        """The bands of output rows [start, stop) (default: all)."""
        step = self.rows_per_band()
        stop = self.h if stop is None else stop
        for r0 in range(start, stop, step):
            yield r0, min(stop, r0 + step)

    def input_rows(self, r0: int, r1: int) -> tuple[int, int]:
        first, end = input_rows(self.colour, r0, r1)
        if self.alpha is not None:
            a0, a1 = input_rows(self.alpha, r0, r1)
            if a0 < a1:
                first, end = (a0, a1) if first >= end else (min(first, a0), max(end, a1))
        return first, end

    def largest_band(self) -> int:
        """The most input rows any band reads."""
        return max((end - first for first, end in
                    (self.input_rows(r0, r1) for r0, r1 in self.bands())), default=0)


def band_bytes(plan: BandPlan, floats: bool) -> int:
    """Bytes a band holds at its peak: its input rows as float32 (twice
    when the tool's own float32 steps come first: the values and their
    premultiplied or linear form) and its output rows, as float32 and codes."""
    rows = plan.largest_band()
    channels = plan.planes + (1 if plan.alpha is not None else 0)
    held = 4 * rows * plan.width * channels * (3 if floats else 1)
    out_rows = min(plan.h, plan.rows_per_band())
    return held + out_rows * plan.w * channels * (4 * 3 + 2)


def resize_codes(colour: Codes, alpha: Codes | None, maximum: int, out_maximum: int | None,
                 plan: BandPlan, linear: bool, held: int = 0,
                 rows: tuple[int, int] | None = None) -> tuple[Codes, Codes | None]:
    """`colour` (H x W or H x W x 3 codes of `maximum`) and `alpha` (H x W or
    None) resized as `plan` says, as codes of `out_maximum` (h x w [x 3]
    and h x w): the codes the tool's whole-image path writes; with
    `out_maximum` None, its float32 values before they are rounded.

    With `rows` = (r0, r1), only those output rows, from arrays that hold
    input rows from `held` on (at least plan.input_rows(r0, r1))."""
    out_name: Sample = "float32" if out_maximum is None else _DTYPE[out_maximum]
    out_type = np.dtype(out_name)
    start, stop = (0, plan.h) if rows is None else rows
    shape: tuple[int, ...] = (stop - start, plan.w) + colour.shape[2:]
    result = np.empty(shape, dtype=out_type)
    new_alpha = None if alpha is None else np.empty(shape[:2], dtype=out_type)
    direct = alpha is None and not linear
    for r0, r1 in plan.bands(start, stop):
        first, end = plan.input_rows(r0, r1)
        colour_rows = colour[first - held:end - held]
        alpha_rows = None if alpha is None else alpha[first - held:end - held]
        at = slice(r0 - start, r1 - start)
        if direct:
            result[at] = resize_rows(plan.colour, colour_rows, first, r0, r1, out_name)
            continue
        values = to_float(colour_rows, maximum)
        if linear:
            values = srgb_to_linear(values)
        if alpha is None:
            out = resize_rows(plan.colour, values, first, r0, r1, "float32")
        else:
            assert alpha_rows is not None
            weight = to_float(alpha_rows, maximum)
            np.multiply(values, weight if values.ndim == 2 else weight[:, :, np.newaxis],
                        out=values, dtype=np.float32)
            out = resize_rows(plan.colour, values, first, r0, r1, "float32")
            del values
            assert plan.alpha is not None
            a = resize_rows(plan.alpha, weight, first, r0, r1, "float32")
            del weight
            w = a if out.ndim == 2 else a[:, :, np.newaxis]
            positive = w > 0
            np.divide(out, w, out=out, where=positive)
            np.copyto(out, np.float32(0), where=~positive)
            assert new_alpha is not None
            new_alpha[at] = a if out_maximum is None else from_float(a, out_maximum)
        if linear:
            out = linear_to_srgb(out)
        result[at] = out if out_maximum is None else from_float(out, out_maximum)
    return result, new_alpha
