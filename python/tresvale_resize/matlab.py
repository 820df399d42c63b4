"""MATLAB's ``imresize(A, scale_or_shape, 'bicubic')`` on NumPy arrays of
MATLAB's image classes, and the same for decoded files (``--matlab``).

The image is resized one dimension at a time, as MATLAB does it: the
dimension with the smaller scale first (rows first on equal scales), each
pass a ``tresvale.cubic_resize`` call that changes that one axis (the other
axis keeps its length, and a kept axis has one tap of weight 1.0, so that
call is the one-axis resize and nothing else). Integer classes are rounded
half away from zero and saturated to their range after each pass, as
MATLAB's result of each pass is of the input's class; floats are not clipped.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Sequence, TypeVar, cast

import numpy as np
import numpy.typing as npt

import tresvale

from .convert import F32, from_float, to_float

__all__ = ["imresize", "imresize_shape", "imresize_codes", "METHODS"]

METHODS = ("bicubic", "cubic")
Image = TypeVar("Image", np.uint8, np.uint16, np.int16, np.float32, np.float64)

# The range of each integer class; float classes have none.
_RANGES: dict[np.dtype[Any], tuple[int, int] | None] = {
    np.dtype(np.uint8): (0, 255), np.dtype(np.uint16): (0, 65535),
    np.dtype(np.int16): (-32768, 32767), np.dtype(np.float32): None,
    np.dtype(np.float64): None}
# Results of more elements than this are refused before any work (4 bytes
# each, far beyond any machine, and below the native module's own limits).
_MAX_ELEMENTS = 1 << 56
# Elements per block of the rounding: its scratch blocks stay in the L2 cache.
_BLOCK = 1 << 16


def imresize_shape(size: tuple[int, int], scale_or_shape: Any) -> tuple[int, int, bool]:
    """MATLAB's output size for an image of ``size`` = (rows, cols), and
    whether the rows are resized before the columns.

    A scale s gives (ceil(s * rows), ceil(s * cols)), computed in double as
    MATLAB does, and rows first. A shape (rows, cols) is taken as it is; one
    side may be None, and is then ceil(given * other side / given side), in
    double. The dimension with the smaller scale (new / old, in double) goes
    first, rows on a tie.
    """
    height, width = size
    if isinstance(scale_or_shape, numbers.Real) and not isinstance(scale_or_shape,
                                                                     (bool, np.bool_)):
        try:
            scale = float(scale_or_shape)
        except OverflowError:
            raise ValueError("scale_or_shape: the scale is too large") from None
        if not (scale > 0 and math.isfinite(scale)):
            raise ValueError(f"scale_or_shape: the scale must be a positive, finite number, "
                             f"not {scale_or_shape!r}")
        rows, cols = scale * height, scale * width
        if not rows * cols <= _MAX_ELEMENTS:
            raise ValueError(f"scale_or_shape: scaling {height} x {width} by {scale!r} "
                             f"gives too large an image")
        return math.ceil(rows), math.ceil(cols), True
    if isinstance(scale_or_shape, np.ndarray) and scale_or_shape.ndim == 1:
        scale_or_shape = scale_or_shape.tolist()
    if isinstance(scale_or_shape, (str, bytes)) or not isinstance(scale_or_shape, Sequence):
        raise TypeError(f"scale_or_shape must be a scale or (rows, cols), "
                        f"not {type(scale_or_shape).__name__}")
    if len(scale_or_shape) != 2:
        raise ValueError(f"scale_or_shape must be (rows, cols), not of length {len(scale_or_shape)}")
    sides: list[int | None] = []
    for name, side in zip(("rows", "cols"), scale_or_shape):
        if side is None:
            sides.append(None)
            continue
        if isinstance(side, (bool, np.bool_)) or not isinstance(side, numbers.Integral):
            raise TypeError(f"scale_or_shape: {name} must be an integer or None, "
                            f"not {type(side).__name__}")
        if side < 1:
            raise ValueError(f"scale_or_shape: {name} must be at least 1, not {side}")
        sides.append(int(side))
    given_rows, given_cols = sides
    if given_rows is None and given_cols is None:
        raise ValueError("scale_or_shape: rows and cols cannot both be None")
    if given_cols is None:
        assert given_rows is not None
        new_rows, new_cols = given_rows, math.ceil(given_rows * width / height)
    elif given_rows is None:
        new_rows, new_cols = math.ceil(given_cols * height / width), given_cols
    else:
        new_rows, new_cols = given_rows, given_cols
    if new_rows * new_cols > _MAX_ELEMENTS:
        raise ValueError(f"scale_or_shape: {new_rows} x {new_cols} is too large an image")
    return new_rows, new_cols, new_rows / height <= new_cols / width


def _one_axis(image: F32, h: int, w: int) -> F32:
    """cubic_resize of an H x W or H x W x C float32 image with one side kept,
    for any channel count: three channels at a time, the rest one by one."""
    if image.ndim == 2:
        return tresvale.cubic_resize(image, h, w)
    channels = image.shape[2]
    if channels == 3:
        return tresvale.cubic_resize(image, h, w)
    out = np.empty((h, w, channels), dtype=np.float32)
    start = 0
    while channels - start >= 3:
        out[:, :, start:start + 3] = tresvale.cubic_resize(image[:, :, start:start + 3], h, w)
        start += 3
    for c in range(start, channels):
        out[:, :, c] = tresvale.cubic_resize(image[:, :, c], h, w)
    return out


def _round_saturate(values: F32, low: int, high: int, out: npt.NDArray[Any]) -> None:
    """Round half away from zero and saturate to [low, high], into `out`
    (float32 or the integer class; the shape of `values`, C-ordered like it).
    Exact: x - trunc(x) is exact in float32. Block by block, so the few
    passes of each block stay in the cache."""
    source, target = values.reshape(-1), out.reshape(-1)
    size = min(_BLOCK, source.size)
    whole, fraction = np.empty(size, np.float32), np.empty(size, np.float32)
    half = np.empty(size, bool)
    for start in range(0, source.size, _BLOCK):
        stop = min(start + _BLOCK, source.size)
        v, t, f, k = source[start:stop], whole[:stop - start], fraction[:stop - start], half[:stop - start]
        np.trunc(v, out=t)
        np.subtract(v, t, out=f)
        np.greater_equal(f, 0.5, out=k)
        np.add(t, k, out=t)
        if low < 0:  # below 0 the unsigned classes saturate anyway
            np.less_equal(f, -0.5, out=k)
            np.subtract(t, k, out=t)
        np.clip(t, low, high, out=t)
        target[start:stop] = t


def imresize(A: npt.NDArray[Image], scale_or_shape: float | Sequence[int | None],
             method: str = "bicubic") -> npt.NDArray[Image]:
    """Resize as MATLAB's ``imresize(A, scale_or_shape, 'bicubic')`` does.

    `A` is uint8, uint16, int16, float32 or float64, of shape rows x cols or
    rows x cols x ... (every plane behind the first two is resized alike,
    independently; alpha is not premultiplied). `scale_or_shape` is a scale
    (the result is ceil(scale * rows) x ceil(scale * cols)) or (rows, cols),
    one of which may be None to keep the aspect ratio. `method` is "bicubic"
    (or "cubic"). The result has A's dtype and its trailing dimensions.

    The weights are MATLAB's, built with tresvale's float32 rule from the new
    and old length of each axis; a scale s therefore matches MATLAB's weights
    exactly when s * rows and s * cols are whole numbers (MATLAB builds the
    weights from s itself, these from new / old). Integer classes are
    rounded half away from zero and saturated after each pass, in MATLAB's
    order of dimensions; float32 and float64 are not clipped. float64 is
    computed with the float32 rule (converted to float32, resized, returned
    as float64): it agrees with MATLAB's double arithmetic to float32
    rounding, not bit for bit.

    Raises TypeError or ValueError naming the argument at fault.
    """
    if not isinstance(A, np.ndarray):
        raise TypeError(f"A must be a numpy array, not {type(A).__name__}")
    dtype = A.dtype.newbyteorder("=") if A.dtype.kind in "uif" else A.dtype
    if dtype not in _RANGES:
        raise TypeError(f"A must be uint8, uint16, int16, float32 or float64, not {A.dtype}")
    if A.ndim < 2:
        raise ValueError(f"A must have rows and columns (2 or more dimensions), not {A.ndim}")
    height, width = A.shape[:2]
    if height < 1 or width < 1:
        raise ValueError(f"A must not be empty (it is {height} x {width})")
    if not isinstance(method, str):
        raise TypeError(f"method must be a string, not {type(method).__name__}")
    if method.lower() not in METHODS:
        raise ValueError(f"method must be 'bicubic' or 'cubic', not {method!r}")
    rows, cols, rows_first = imresize_shape((height, width), scale_or_shape)
    planes = A.shape[2:]
    count = math.prod(planes)
    if rows * cols * max(count, 1) > _MAX_ELEMENTS:
        raise ValueError(f"scale_or_shape: {rows} x {cols} x {count} is too large an image")
    if count == 0:
        return np.zeros((rows, cols) + planes, dtype=dtype)

    work = cast(F32, A if A.dtype == np.float32 else A.astype(np.float32))
    if A.ndim > 3:
        work = work.reshape(height, width, count)
    limits = _RANGES[dtype]
    passes = [(rows, work.shape[1]), (rows, cols)] if rows_first else [(height, cols), (rows, cols)]
    passes = [size for size, old in zip(passes, [(height, width)] + passes) if size != old]
    # (An axis whose length stays is left alone: MATLAB's weights there are the identity.)
    out: npt.NDArray[Any] = work
    for number, (h, w) in enumerate(passes, 1):
        work = out = _one_axis(work, h, w)
        if limits is not None:
            # The last pass is rounded straight into the result's class.
            out = work if number < len(passes) else np.empty(work.shape, dtype)
            _round_saturate(work, *limits, out=out)
    result: npt.NDArray[Any] = out.reshape((rows, cols) + planes).astype(dtype, copy=False)
    if np.may_share_memory(result, A):  # nothing changed: still a new array
        result = result.copy()
    return cast(npt.NDArray[Image], result)


def imresize_codes(colour: npt.NDArray[Any], alpha: npt.NDArray[Any] | None, maximum: int,
                   out_maximum: int, h: int, w: int
                   ) -> tuple[npt.NDArray[Any], npt.NDArray[Any] | None]:
    """A decoded file's integer codes (uint8 or uint16) resized to h x w as
    ``imresize`` resizes them, colour and alpha each on its own; as codes of
    `out_maximum` (a 16-bit result for an 8-bit format is rounded again)."""
    def resize(plane: npt.NDArray[Any]) -> npt.NDArray[Any]:
        codes = imresize(np.ascontiguousarray(plane), (h, w))
        if out_maximum != maximum:
            codes = from_float(to_float(codes, maximum), out_maximum)
        return codes

    return resize(colour), None if alpha is None else resize(alpha)
