"""The file-level Python API: resize an array or a file as the command line
does."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Literal, TypeVar, Union, cast

import numpy as np
import numpy.typing as npt

from . import messages as text
from .convert import from_float, to_float
from .errors import FileError
from .formats import EXTENSIONS, WRITABLE, WRITABLE_SUFFIXES, output_path
from .options import DEFAULT_LAMBDA, check_options, make_settings, target_size
from .pipeline import Job, process, resize_decoded

__all__ = ["resize_array", "resize_file", "FileError"]

Method = Literal["auto", "dpid", "cubic"]
Sample = TypeVar("Sample", np.uint8, np.uint16, np.float32)
_MAXIMUM = {np.dtype(np.uint8): 255, np.dtype(np.uint16): 65535}
PathLike = Union[str, "os.PathLike[str]"]


def resize_array(image: npt.NDArray[Sample],
                 size: tuple[int | None, int | None] | int | None = None,
                 scale: float | None = None, method: Method = "auto",
                 lam: float = DEFAULT_LAMBDA, linear: bool = False,
                 exact: bool = False) -> npt.NDArray[Sample]:
    """Resize an image array as ``tresvale-resize`` resizes a file.

    `image` is uint8, uint16 or float32, of shape H x W or H x W x C with C
    from 1 to 4; with 2 or 4 channels the last one is alpha (colour is
    premultiplied by it for the resize). `size` is a box (width, height) that
    the image is fitted into keeping its aspect ratio, as Pillow's
    ``thumbnail`` and OpenCV's ``dsize`` order it; ``exact=True`` forces it.
    Either side may be None to fit the other one alone. `scale` multiplies
    both sides instead. Integer samples are divided by their largest code in
    float32 and the result is rounded back half away from zero with
    saturation; float32 samples are resized as they are. The result has the
    input's dtype and rank (and channel count).

    Raises TypeError for an unsupported dtype, ValueError for an unsupported
    shape or options (including a result beyond the pixel limit of
    ``options.DEFAULT_MAX_PIXELS``).
    """
    if not isinstance(image, np.ndarray):
        raise TypeError(text.IMAGE_NOT_ARRAY.format(type=type(image).__name__))
    if image.dtype.byteorder not in "=|" and image.dtype.kind in "uf":
        image = image.astype(image.dtype.newbyteorder("="))  # e.g. big-endian '>u2'
    dtype = image.dtype
    if dtype not in (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.float32)):
        raise TypeError(text.IMAGE_DTYPE.format(dtype=dtype))
    if image.ndim not in (2, 3):
        raise ValueError(text.IMAGE_RANK.format(rank=image.ndim))
    channels = 1 if image.ndim == 2 else image.shape[2]
    if not 1 <= channels <= 4:
        raise ValueError(text.IMAGE_CHANNELS.format(channels=channels))
    height, width = image.shape[:2]
    if height < 1 or width < 1:
        raise ValueError(text.IMAGE_EMPTY.format(height=height, width=width))
    settings = make_settings(size=size, scale=scale, method=method, lam=lam, linear=linear,
                             exact=exact)
    try:
        h, w = target_size(settings, height, width)
    except FileError as exc:  # a result beyond the pixel limit
        raise ValueError(exc.reason) from None

    maximum = _MAXIMUM.get(dtype)
    values = image.astype(np.float32) if maximum is None else to_float(
        cast(npt.NDArray[np.integer[Any]], image), maximum)
    if values.ndim == 3 and channels in (1, 2):
        colour = values[:, :, 0]
    elif values.ndim == 3:
        colour = values[:, :, :3]
    else:
        colour = values
    alpha = values[:, :, -1] if channels in (2, 4) else None
    colour = np.ascontiguousarray(colour, dtype=np.float32)
    out, new_alpha = resize_decoded(colour, None if alpha is None else np.ascontiguousarray(alpha),
                                    settings, h, w)
    planes: list[npt.NDArray[Any]] = [out if out.ndim == 3 else out[:, :, np.newaxis]]
    if new_alpha is not None:
        planes.append(new_alpha[:, :, np.newaxis])
    result = np.concatenate(planes, axis=2) if len(planes) > 1 else planes[0]
    if image.ndim == 2:
        result = result[:, :, 0]
    if maximum is None:
        return cast(npt.NDArray[Sample], np.ascontiguousarray(result, dtype=np.float32))
    return cast(npt.NDArray[Sample], np.ascontiguousarray(from_float(result, maximum)))


def resize_file(source: PathLike, target: PathLike, **options: Any) -> Path:
    """Resize one file as the command line does and write it to `target`.

    The options are the command line's, by their Python names: `size`
    ((width, height), N, or a string such as ``"800x600>"``), `scale`,
    `width`, `height`, `exact`, `only` ("shrink" or "enlarge"), `method`,
    `lam`, `linear`, `rotate` (default True), `strip`, `format`, `quality`,
    `max_pixels`, `draft`, `overwrite`, `matlab`, `fill` and `crop`
    ("centre" or "attention"; `size` "800x600^" fills too), `subsampling`
    ("auto", "keep", "420", "422", "444") and `export_profile` ("srgb", a
    path or the profile's bytes). Without `format` the result's format is
    the one `target`'s name says. A `target` that is a folder receives the
    result under the source's name (renamed for `format`; BMP, GIF and HEIC
    become PNG). Returns the path written; a file that needs no change is
    copied as it is.

    Raises FileError (a one-line message naming `source`; its ``path``) for
    a file that cannot be read, resized or written, TypeError/ValueError
    naming the argument for bad arguments. Nothing global changes: not
    Pillow's settings, not the warning filters.
    """
    check_options("resize_file", options)
    for name, value in (("source", source), ("target", target)):
        if not isinstance(value, (str, os.PathLike)):
            raise TypeError(text.MUST_BE_PATH.format(name=name, type=type(value).__name__))
    settings = make_settings(**options)
    source_path, target_path = Path(source), Path(target)
    if target_path.is_dir():
        target_path = output_path(target_path / source_path.name, settings.format)
    elif settings.format is None and EXTENSIONS.get(target_path.suffix.lower()) not in WRITABLE:
        raise ValueError(text.TARGET_FORMAT_UNKNOWN.format(name=target_path.name,
                                                          suffixes=WRITABLE_SUFFIXES))
    try:
        process(Job(source_path, target_path), settings)
    except FileError as exc:
        raise exc.naming(source_path) from None
    return output_path(target_path, settings.format)
