"""Pixel arrays: integer codes to float32 and back, and the resize of one
float image (colour with optional premultiplied alpha) through tresvale."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import tresvale

__all__ = ["F32", "to_float", "from_float", "resize_image"]

F32 = npt.NDArray[np.float32]


# --------------------------------------------------------------------------
# Sample conversion, as MATLAB's im2single / im2uint8 / im2uint16 do it.


def to_float(values: npt.NDArray[np.integer], maximum: int) -> F32:
    """Integer samples to float32 in [0, 1]: one float32 division by the
    largest code value."""
    return values.astype(np.float32) / np.float32(maximum)


def from_float(values: F32, maximum: int) -> npt.NDArray[np.integer]:
    """float32 samples to integer codes: one float32 multiplication by the
    largest code value, then round half away from zero with saturation.

    The rounding is done on the exact float64 image of the float32 product,
    so a product just below k + 0.5 never rounds up through a float32 add.
    NaN becomes 0, like a MATLAB integer cast.
    """
    scaled = (values.astype(np.float32, copy=False) * np.float32(maximum)).astype(np.float64)
    scaled = np.nan_to_num(scaled, nan=0.0, posinf=float(maximum), neginf=0.0)
    np.clip(scaled, 0.0, float(maximum), out=scaled)
    codes = np.floor(scaled + 0.5)
    dtype = np.uint8 if maximum == 255 else np.uint16
    return codes.astype(dtype)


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
    premultiplied = (image * weight).astype(np.float32, copy=False)
    colour = _resize_colour(method, premultiplied, h, w, lam)
    new_alpha = _resize_colour(method, alpha, h, w, lam)
    out_weight = new_alpha if colour.ndim == 2 else new_alpha[:, :, np.newaxis]
    safe = np.where(out_weight > 0, out_weight, np.float32(1))
    colour = np.where(out_weight > 0, colour / safe, np.float32(0)).astype(np.float32)
    return colour, new_alpha
