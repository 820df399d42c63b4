"""Detail-preserving (DPID) and MATLAB-compatible bicubic resizing of float32
NumPy images.

Both functions take a float32 array of rank 2 (H x W) or rank 3 (H x W x C)
and return a new, C-contiguous float32 array: h x w for a rank-2 input,
h x w x 3 for a rank-3 input. They release the interpreter lock while they
compute.
"""

from typing import Final

import numpy as np
import numpy.typing as npt

__all__: Final[list[str]] = ["dpid_resize", "cubic_resize"]

def dpid_resize(
    input: npt.NDArray[np.float32], h: int, w: int, l: float
) -> npt.NDArray[np.float32]:
    """Shrink `input` to h x w with detail-preserving downscaling.

    `l` is the detail exponent: 0 gives the coverage-weighted box average,
    larger values let pixels that differ from their surroundings weigh more.
    A rank-3 input needs at least 3 channels; channels past the third are
    ignored, and the result has 3.
    """

def cubic_resize(
    input: npt.NDArray[np.float32], h: int, w: int
) -> npt.NDArray[np.float32]:
    """Resample `input` to h x w with MATLAB imresize's bicubic weights
    (antialiased when shrinking). A rank-3 input has 1 channel (spread to
    3) or 3 channels; the result has 3."""
