"""Colour conversion to an output ICC profile with LittleCMS (Pillow's
ImageCms): from the image's embedded profile, or from sRGB when it has
none, with the relative colorimetric intent (vipsthumbnail's default)."""

from __future__ import annotations

import io
import os
from typing import Any

from . import messages as text
from .errors import FileError

__all__ = ["load_profile", "srgb_profile", "convert_colours", "PROFILE_LIMIT"]

# The largest profile file read (display profiles are a few kilobytes).
PROFILE_LIMIT = 4 << 20


def srgb_profile() -> bytes:
    """LittleCMS's built-in sRGB profile, as bytes."""
    from PIL import ImageCms

    return bytes(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())


def load_profile(value: str | bytes | os.PathLike[str], option: str = "export_profile") -> bytes:
    """The bytes of an output profile: "srgb", a path, or the bytes
    themselves; ValueError for anything that is not an RGB or grey profile
    (TypeError for another kind of value, naming `option`)."""
    if isinstance(value, (bytes, bytearray)):
        data = bytes(value)
        name = "the profile"
    elif isinstance(value, str) and value.lower() == "srgb":
        return srgb_profile()
    elif isinstance(value, (str, os.PathLike)):
        name = os.fspath(value)
        try:
            with open(name, "rb") as handle:
                data = handle.read(PROFILE_LIMIT + 1)
        except OSError as exc:
            raise ValueError(text.PROFILE_UNREADABLE.format(name=name, why=text.os_message(exc))) from None
        if len(data) > PROFILE_LIMIT:
            raise ValueError(text.PROFILE_TOO_LARGE.format(name=name, limit=PROFILE_LIMIT))
    else:
        raise TypeError(text.PROFILE_TYPE.format(name=option, type=type(value).__name__))
    space = _colour_space(data)
    if space is None:
        raise ValueError(text.PROFILE_NOT_ICC.format(name=name))
    if space not in ("RGB", "L"):
        raise ValueError(text.PROFILE_KIND.format(name=name))
    return data


def _colour_space(data: bytes) -> str | None:
    """"RGB", "L", "CMYK", ... for an ICC profile; None if it is not one."""
    from PIL import ImageCms

    try:
        profile = ImageCms.ImageCmsProfile(io.BytesIO(data))
    except (OSError, ValueError, TypeError, ImageCms.PyCMSError):
        return None
    space = profile.profile.xcolor_space.strip()
    return {"RGB": "RGB", "GRAY": "L", "CMYK": "CMYK"}.get(space, space)


def convert_colours(image: Any, source: bytes | None, target: bytes) -> Any:
    """The Pillow image (L, LA, RGB or RGBA; alpha is carried over as it
    is) converted from `source` (sRGB when None) to `target`."""
    from PIL import Image, ImageCms

    if not isinstance(image, Image.Image) or image.mode not in ("L", "LA", "RGB", "RGBA"):
        raise FileError(text.PROFILE_ONLY_8_BIT)
    colour_mode = image.mode.rstrip("A")
    alpha = image.getchannel("A") if image.mode.endswith("A") else None
    colour = image.convert(colour_mode) if alpha is not None else image
    if source is None:
        # Untagged: sRGB, grey images as sRGB's greys.
        source = srgb_profile()
        if colour_mode == "L":
            colour, colour_mode = colour.convert("RGB"), "RGB"
    space = _colour_space(source)
    if space != colour_mode:
        raise FileError(text.PROFILE_MISMATCH.format(
            space=space or "no known", kind="grey" if colour_mode == "L" else "RGB"))
    out_mode = _colour_space(target)
    assert out_mode in ("RGB", "L")
    try:
        converted = ImageCms.profileToProfile(
            colour, ImageCms.ImageCmsProfile(io.BytesIO(source)),
            ImageCms.ImageCmsProfile(io.BytesIO(target)),
            renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC, outputMode=out_mode)
    except ImageCms.PyCMSError as exc:
        raise FileError(text.CANNOT_CONVERT.format(why=exc)) from None
    assert converted is not None
    if alpha is not None:
        converted.putalpha(alpha)
    return converted
