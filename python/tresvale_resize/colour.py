"""The sRGB transfer curve (IEC 61966-2-1), both ways, in float32."""

from __future__ import annotations

import numpy as np

from .convert import F32

__all__ = ["srgb_to_linear", "linear_to_srgb"]

_F = np.float32


def srgb_to_linear(values: F32) -> F32:
    """Encoded sRGB values in [0, 1] to linear light: v / 12.92 up to
    0.04045, ((v + 0.055) / 1.055) ** 2.4 above. float32 throughout."""
    v = values.astype(np.float32, copy=False)
    low = v / _F(12.92)
    high = np.power((np.maximum(v, _F(0.04045)) + _F(0.055)) / _F(1.055), _F(2.4))
    return np.where(v <= _F(0.04045), low, high).astype(np.float32, copy=False)


def linear_to_srgb(values: F32) -> F32:
    """Linear light back to encoded sRGB: 12.92 v up to 0.0031308,
    1.055 v ** (1 / 2.4) - 0.055 above. Values outside [0, 1] (cubic
    overshoot) follow the same formulas and are saturated later, when they
    become integer codes."""
    v = values.astype(np.float32, copy=False)
    low = v * _F(12.92)
    high = _F(1.055) * np.power(np.maximum(v, _F(0.0031308)), _F(1 / 2.4)) - _F(0.055)
    return np.where(v <= _F(0.0031308), low, high).astype(np.float32, copy=False)
