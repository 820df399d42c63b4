"""Pixel arrays: integer codes to float32 and back, and the resize of one
float image (colour with optional premultiplied alpha) through tresvale.

Each conversion makes one pass over the full-size data: integer codes are
read straight out of the decoder's memory (no intermediate copy) and cast and
divided in one ufunc call; the way back, and the division by the resized
alpha, work in blocks that stay in the cache."""

from __future__ import annotations

import ctypes
from typing import Any

import numpy as np
import numpy.typing as npt

import tresvale

__all__ = ["F32", "pixels", "to_float", "from_float", "resize_image"]

F32 = npt.NDArray[np.float32]

# Elements per block of the blocked conversions: a few float64 scratch
# blocks of this size stay in the L2 cache.
_BLOCK = 1 << 15


# --------------------------------------------------------------------------
# The samples of a decoded Pillow image, without copying them.


class _ArrowSchema(ctypes.Structure):
    pass


_ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowSchema))),
    ("dictionary", ctypes.POINTER(_ArrowSchema)), ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p)]


class _ArrowArray(ctypes.Structure):
    pass


_ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowArray))),
    ("dictionary", ctypes.POINTER(_ArrowArray)), ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p)]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# Pillow keeps L as one byte per pixel, I;16 as two (little-endian), and
# LA, RGB and RGBA as four bytes per pixel (LA: L in byte 0, A in byte 3).
_ARROW_LAYOUT = {"L": (b"C", 1, np.uint8), "I;16": (b"s", 1, np.uint16),
                 "I;16L": (b"s", 1, np.uint16), "LA": (b"+w:4", 4, np.uint8),
                 "RGB": (b"+w:4", 4, np.uint8), "RGBA": (b"+w:4", 4, np.uint8)}


class _Exported:
    """Owns Pillow's exported capsules; a NumPy view over the image memory
    keeps this object (and so the memory) alive."""

    def __init__(self, capsules: tuple[object, object], address: int, shape: tuple[int, ...],
                 typestr: str) -> None:
        self._capsules = capsules
        self.__array_interface__ = {"version": 3, "shape": shape, "typestr": typestr,
                                    "data": (address, True)}


def pixels(image: "object") -> npt.NDArray[Any]:
    """The samples of a loaded Pillow image as a read-only NumPy array: H x W
    for one band, H x W x bands otherwise, like ``np.asarray(image)``.

    Where Pillow can export its memory (the Arrow C data interface, an image
    held in one block), the array is a view of it and nothing is copied; LA
    and RGB come back as strided views of Pillow's four bytes per pixel.
    Otherwise it is ``np.asarray(image)``.
    """
    mode = getattr(image, "mode", None)
    layout = _ARROW_LAYOUT.get(mode) if isinstance(mode, str) else None
    export = getattr(image, "__arrow_c_array__", None)
    if layout is not None and export is not None:
        view = _arrow_view(image, export, *layout)
        if view is not None:
            if mode == "LA":
                return view[:, :, 0::3]
            if mode == "RGB":
                return view[:, :, :3]
            return view
    return np.asarray(image)


def _arrow_view(image: "object", export: "object", fmt: bytes, per_pixel: int,
                dtype: type) -> npt.NDArray[Any] | None:
    width, height = getattr(image, "size")
    try:
        capsules = export()  # type: ignore[operator]
    except (ValueError, OSError, TypeError):
        return None  # rows in several blocks, or an export Pillow refuses
    schema = _ArrowSchema.from_address(_capsule_pointer(capsules[0], b"arrow_schema"))
    array = _ArrowArray.from_address(_capsule_pointer(capsules[1], b"arrow_array"))
    if schema.format != fmt or array.length != width * height:
        return None
    data = array
    if per_pixel > 1:
        if array.n_children != 1:
            return None
        data = array.children[0].contents
        if data.length != width * height * per_pixel:
            return None
    if data.n_buffers != 2 or data.offset != 0 or not data.buffers[1]:
        return None
    item: np.dtype[Any] = np.dtype(dtype)
    shape: tuple[int, ...] = (height, width) if per_pixel == 1 else (height, width, per_pixel)
    owner = _Exported(capsules, int(data.buffers[1]), shape, item.newbyteorder("<").str)
    view = np.asarray(owner)
    view.flags.writeable = False
    return view


# --------------------------------------------------------------------------
# Sample conversion, as MATLAB's im2single / im2uint8 / im2uint16 do it.


def to_float(values: npt.NDArray[np.integer[Any]], maximum: int) -> F32:
    """Integer samples to float32 in [0, 1]: one float32 division by the
    largest code value, read and written in one pass (any strides)."""
    out = np.empty(values.shape, dtype=np.float32)
    np.divide(values, np.float32(maximum), out=out, dtype=np.float32)
    return out


def from_float(values: F32, maximum: int) -> npt.NDArray[np.integer[Any]]:
    """float32 samples to integer codes: one float32 multiplication by the
    largest code value, then round half away from zero with saturation.

    The rounding is done on the exact float64 image of the float32 product,
    so a product just below k + 0.5 never rounds up through a float32 add.
    NaN becomes 0, like a MATLAB integer cast. The work goes block by block
    through small scratch arrays, one pass over the image.
    """
    source = np.ascontiguousarray(values, dtype=np.float32).reshape(-1)
    dtype = np.uint8 if maximum == 255 else np.uint16
    codes: npt.NDArray[np.integer[Any]] = np.empty(source.size, dtype=dtype)
    top = float(maximum)
    scaled32 = np.empty(min(_BLOCK, source.size), dtype=np.float32)
    scaled = np.empty(scaled32.size, dtype=np.float64)
    for start in range(0, source.size, _BLOCK):
        stop = min(start + _BLOCK, source.size)
        s32, s64 = scaled32[:stop - start], scaled[:stop - start]
        np.multiply(source[start:stop], np.float32(maximum), out=s32)
        s64[...] = s32
        np.nan_to_num(s64, copy=False, nan=0.0, posinf=top, neginf=0.0)
        np.clip(s64, 0.0, top, out=s64)
        np.add(s64, 0.5, out=s64)
        np.floor(s64, out=s64)
        codes[start:stop] = s64
    return codes.reshape(np.shape(values))


# --------------------------------------------------------------------------
# Resizing one float image, with premultiplied alpha.


def _resize_colour(method: str, image: F32, h: int, w: int, lam: float) -> F32:
    if method == "dpid":
        return tresvale.dpid_resize(image, h, w, lam)
    return tresvale.cubic_resize(image, h, w)


def resize_image(image: F32, alpha: F32 | None, method: str, h: int, w: int,
                 lam: float) -> tuple[F32, F32 | None]:
    """Resize colour (H x W or H x W x 3) and optional alpha (H x W).

    With alpha, colour is premultiplied before the resize and divided by the
    resized alpha afterwards, so a transparent pixel's colour cannot bleed
    into its neighbours. Where the resized alpha is 0 the colour is 0.
    Alpha goes through the same method as a one-channel image.
    """
    if alpha is None:
        return _resize_colour(method, image, h, w, lam), None
    weight = alpha if image.ndim == 2 else alpha[:, :, np.newaxis]
    premultiplied = np.multiply(image, weight, dtype=np.float32)
    colour = _resize_colour(method, premultiplied, h, w, lam)
    del premultiplied
    new_alpha = _resize_colour(method, alpha, h, w, lam)
    return _unpremultiply(colour, new_alpha), new_alpha


def _unpremultiply(colour: F32, alpha: F32) -> F32:
    """colour / alpha where alpha > 0, else 0; in place in `colour` (a fresh
    result of the resize), row block by row block."""
    if not (colour.flags.writeable and colour.flags.c_contiguous and colour.dtype == np.float32):
        colour = np.array(colour, dtype=np.float32)
    rows = max(1, _BLOCK // max(1, colour[0].size if colour.shape[0] else 1))
    for top in range(0, colour.shape[0], rows):
        c = colour[top:top + rows]
        a = alpha[top:top + rows]
        weight = a if c.ndim == 2 else a[:, :, np.newaxis]
        positive = weight > 0
        np.divide(c, weight, out=c, where=positive)
        np.copyto(c, np.float32(0), where=~positive)
    return colour
