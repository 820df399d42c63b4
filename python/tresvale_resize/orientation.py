"""EXIF orientation: the eight ways a camera may have stored the pixels, and
turning an array (H x W or H x W x C) upright."""

from __future__ import annotations

from typing import Any, TypeVar, cast

import numpy as np
import numpy.typing as npt

Array = TypeVar("Array", bound=npt.NDArray[Any])

__all__ = ["ORIENTATION_TAG", "swaps_sides", "upright"]

ORIENTATION_TAG = 0x0112


def swaps_sides(orientation: int) -> bool:
    """Whether turning the image upright exchanges its width and height."""
    return orientation in (5, 6, 7, 8)


def upright(array: Array, orientation: int) -> Array:
    """The stored pixels as they are meant to be shown; any other tag value
    (0, out of range) leaves them as stored. Only a permutation of pixels."""
    if orientation == 2:    # mirrored left to right
        out = array[:, ::-1]
    elif orientation == 3:  # turned half round
        out = array[::-1, ::-1]
    elif orientation == 4:  # mirrored top to bottom
        out = array[::-1]
    elif orientation == 5:  # transposed
        out = array.swapaxes(0, 1)
    elif orientation == 6:  # shown after a quarter turn clockwise
        out = array.swapaxes(0, 1)[:, ::-1]
    elif orientation == 7:  # transversed
        out = array.swapaxes(0, 1)[::-1, ::-1]
    elif orientation == 8:  # shown after a quarter turn anticlockwise
        out = array.swapaxes(0, 1)[::-1]
    else:
        return array
    return cast(Array, np.ascontiguousarray(out))
