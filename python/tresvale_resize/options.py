"""Command-line arguments, the settings of a batch and the output size.

Geometry is spelt as ``vipsthumbnail`` spells it: ``--size WxH`` fits the
image inside a W x H box keeping its aspect ratio, ``--size N`` is an N x N
box, ``Wx`` and ``xH`` (or ``--width``/``--height``) fit one side, a trailing
``!`` forces the exact size, ``>`` only shrinks and ``<`` only enlarges;
``^`` fills the box instead (the image covers it, one side overhanging),
and ``--crop`` cuts the overhang away. ``N%`` scales both sides.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import messages
from . import messages as text
from .errors import FileError
from .formats import (FULL_CHROMA_QUALITY, JPEG_QUALITY, OUTPUT_FORMATS, READABLE_NAMES,
                      WRITABLE_NAMES)
from .orientation import swaps_sides
from .version import __version__

__all__ = ["DEFAULT_LAMBDA", "LAMBDA_MAX", "DEFAULT_MAX_PIXELS", "JOBS_MAX", "METHODS",
           "OUTPUT_FORMATS", "Settings", "make_settings", "parse_size", "parse_memory", "check_scheduler", "CONNECT_TIMEOUT", "format_size", "output_size", "target_size",
           "choose_method", "worker_count", "build_parser", "check_int", "check_bool",
           "check_options", "OPTION_NAMES", "parse_percent", "crop_size", "CROPS", "SUBSAMPLINGS"]

DEFAULT_LAMBDA = 0.5
# DPID weighs a pixel by its distance from the local average raised to the
# power L. A negative L gives a pixel equal to its surroundings an infinite
# weight (flat areas turn black); beyond about 10 the single most different
# pixel decides each output and float32 weights start to under- and overflow.
LAMBDA_MAX = 10.0
# Largest image read, and largest result made, in pixels (width x height).
DEFAULT_MAX_PIXELS = 1_000_000_000
# Upper bound of --jobs: more workers than this only cost memory and start-up.
JOBS_MAX = 256
METHODS = ("auto", "dpid", "cubic")
# How a filled box is cut to size: the middle, or the window an attention
# measure picks (crop.py).
CROPS = ("centre", "attention")
# JPEG chroma subsampling: "auto" is 4:2:0 below FULL_CHROMA_QUALITY and
# 4:4:4 from it on, "keep" the input's (auto for other inputs).
SUBSAMPLINGS = ("auto", "keep", "420", "422", "444")



@dataclass(frozen=True)
class Settings:
    """Everything one file's processing needs; frozen and picklable, so that
    worker processes can receive it.

    `size` is a box (width, height); either side may be None (that side is
    free). `exact` forces the box, `only` is "shrink", "enlarge" or "".
    `format` is the output format name ("PNG", "JPEG", "TIFF", "WEBP",
    "AVIF") or None to keep the input's. `quality` None means the format's
    default. `fill` scales the image to cover the box rather than fit in
    it; `crop` ("centre" or "attention") then cuts it to the box.
    `subsampling` is a value of SUBSAMPLINGS; `export_profile` the ICC
    profile the colours are converted to.
    """
    method: str = "auto"
    size: tuple[int | None, int | None] | None = None
    scale: float | None = None
    lam: float = DEFAULT_LAMBDA
    overwrite: bool = False
    exact: bool = False
    only: str = ""
    rotate: bool = True
    strip: bool = False
    linear: bool = False
    format: str | None = None
    quality: int | None = None
    max_pixels: int = DEFAULT_MAX_PIXELS
    draft: bool = False
    matlab: bool = False  # MATLAB's imresize on the integer codes (see matlab.py)
    fill: bool = False
    crop: str = ""
    subsampling: str = "auto"
    export_profile: bytes | None = None
    command_line: bool = False   # messages name options as flags rather than Python arguments
    in_place: bool = False       # a result may replace the file it was made from
    threads: int = 1             # threads one file's band path may use (cores the batch leaves spare)


# --------------------------------------------------------------------------
# Parsing and checking values; errors are ValueError with a short message
# that the command line turns into a usage error.

_SIZE = re.compile(r"^\s*(\d+)?\s*(?:([xX])\s*(\d+)?)?\s*([!<>^]?)\s*$")
_PERCENT = re.compile(r"^\s*(\d{1,9}(?:\.\d{1,9})?)\s*%\s*$")
_DIGITS = 18  # longer numbers are beyond any pixel limit


def parse_percent(spec: str, option: str = "size") -> float | None:
    """'N%' as the scale N / 100; None for any other text."""
    match = _PERCENT.match(spec)
    if match is None:
        return None
    scale = float(match.group(1)) / 100
    if not scale > 0:
        raise ValueError(messages.SIZE_PERCENT_POSITIVE.format(name=option))
    return scale


def parse_size(spec: str, option: str = "size") -> tuple[tuple[int | None, int | None], bool, str]:
    """'WxH', 'N', 'Wx', 'xH', each optionally followed by '!', '>', '<' or
    '^', as (box, exact, only); `only` is "fill" for '^'; errors name
    `option`."""
    match = _SIZE.match(spec)
    if match is None or (match.group(1) is None and match.group(3) is None):
        raise ValueError(messages.SIZE_SYNTAX.format(name=option, text=spec))
    first, cross, second, mark = match.groups()
    if any(part is not None and len(part) > _DIGITS for part in (first, second)):
        raise ValueError(messages.SIZE_TOO_LARGE.format(name=option, text=spec))
    width = int(first) if first is not None else None
    height = int(second) if second is not None else None
    if cross is None:  # 'N': an N x N box
        height = width
    if any(side is not None and side < 1 for side in (width, height)):
        raise ValueError(messages.SIZE_AT_LEAST_ONE.format(name=option))
    if mark == "!" and (width is None or height is None):
        raise ValueError(messages.SIZE_EXACT_NEEDS_BOTH.format(name=option))
    if mark == "^" and (width is None or height is None):
        raise ValueError(messages.SIZE_FILL_NEEDS_BOTH.format(name=option))
    return (width, height), mark == "!", {">": "shrink", "<": "enlarge", "^": "fill"}.get(mark, "")


def check_options(function: str, options: dict[str, Any]) -> None:
    """A TypeError against `function` for a keyword it does not take."""
    for name in options:
        if name not in OPTION_NAMES:
            raise TypeError(text.UNEXPECTED_KEYWORD.format(function=function, name=name))


def check_bool(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, _np_bool())):
        raise TypeError(text.MUST_BE_BOOL.format(name=name, type=type(value).__name__))
    return bool(value)


def _np_bool() -> type:
    try:
        import numpy

        return numpy.bool_
    except ImportError:  # pragma: no cover
        return bool


def check_int(name: str, value: Any, low: int, high: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(text.MUST_BE_INTEGER.format(name=name, type=type(value).__name__))
    if value < low or (high is not None and value > high):
        bound = (text.FROM_TO.format(low=low, high=high) if high is not None
                 else text.AT_LEAST.format(low=low))
        raise ValueError(text.MUST_BE_IN_RANGE.format(name=name, bound=bound, value=value))
    return value


def _check_real(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(text.MUST_BE_NUMBER.format(name=name, type=type(value).__name__))
    try:
        return float(value)
    except OverflowError:
        raise ValueError(text.TOO_LARGE.format(name=name)) from None


OPTION_NAMES = ("size", "scale", "width", "height", "method", "lam", "linear", "exact", "only",
                "rotate", "strip", "format", "quality", "max_pixels", "draft", "overwrite",
                "matlab", "fill", "crop", "subsampling", "export_profile")


def make_settings(size: tuple[int | None, int | None] | int | str | None = None,
                  scale: float | None = None, *, width: int | None = None,
                  height: int | None = None, method: str = "auto", lam: float = DEFAULT_LAMBDA,
                  linear: bool = False, exact: bool = False, only: str = "",
                  rotate: bool = True, strip: bool = False, format: str | None = None,
                  quality: int | None = None, max_pixels: int = DEFAULT_MAX_PIXELS,
                  draft: bool = False, overwrite: bool = False, matlab: bool = False,
                  fill: bool = False, crop: str = "", subsampling: str = "auto",
                  export_profile: str | bytes | os.PathLike[str] | None = None,
                  _command_line: bool = False) -> Settings:
    """Settings from the command line's options, checked the same way for
    the command line and the Python API (TypeError or ValueError naming the
    option as the caller spells it). `size` is a box (width, height), a
    number N (an N x N box) or a command-line string such as '800x600>',
    '800x600^' or '50%'. `export_profile` is "srgb", the path of an ICC
    profile or the profile's bytes."""
    cl = _command_line

    def name(option: str) -> str:
        return text.FLAGS.get(option, option) if cl else option

    max_pixels = check_int(name("max_pixels"), max_pixels, 1)
    linear, exact, rotate, strip, draft, overwrite = (
        check_bool(name(n), v) for n, v in (("linear", linear), ("exact", exact), ("rotate", rotate),
                                             ("strip", strip), ("draft", draft),
                                             ("overwrite", overwrite)))
    if not isinstance(only, str):
        raise TypeError(text.MUST_BE_STRING.format(name="only", type=type(only).__name__))
    fill = check_bool(name("fill"), fill)
    box: tuple[int | None, int | None] | None
    percent = parse_percent(size, name("size")) if isinstance(size, str) else None
    if percent is not None:
        if scale is not None:
            raise ValueError(text.SIZE_OR_SCALE.format(scale=name("scale")))
        size, scale = None, percent
    if isinstance(size, str):
        box, forced, mark = parse_size(size, name("size"))
        exact = exact or forced
        if mark == "fill":
            fill = True
        else:
            only = only or mark
    elif isinstance(size, int) and not isinstance(size, bool):
        box = (check_int("size", size, 1), check_int("size", size, 1))
    elif size is None:
        box = None
    elif isinstance(size, tuple) and len(size) == 2:
        box = (None if size[0] is None else check_int("size[0] (the width)", size[0], 1),
               None if size[1] is None else check_int("size[1] (the height)", size[1], 1))
        if box == (None, None):
            raise ValueError(text.SIZE_NEEDS_A_SIDE)
    else:
        raise TypeError(text.SIZE_KIND.format(type=type(size).__name__))
    if width is not None or height is not None:
        if box is not None:
            raise ValueError(text.SIZE_OR_SIDES.format(size=name("size"), width=name("width"),
                                                       height=name("height")))
        box = (None if width is None else check_int(name("width"), width, 1),
               None if height is None else check_int(name("height"), height, 1))
    if scale is not None:
        if box is not None:
            raise ValueError(text.SIZE_OR_SCALE.format(scale=name("scale")))
        scale = _check_real(name("scale"), scale)
        if not (scale > 0 and math.isfinite(scale)):
            raise ValueError(text.SCALE_POSITIVE.format(scale=name("scale")))
    elif box is None:
        raise ValueError(text.NO_GEOMETRY.format(size=name("size"), width=name("width"),
                                                 height=name("height"), scale=name("scale")))
    if box is not None:
        for side in box:
            if side is not None and side > max_pixels:
                raise ValueError(text.SIDE_BEYOND_LIMIT.format(side=side, limit=max_pixels,
                                                              option=name("max_pixels")))
        if exact and (box[0] is None or box[1] is None):
            raise ValueError(text.EXACT_NEEDS_BOTH)
        if exact and box[0] is not None and box[1] is not None and box[0] * box[1] > max_pixels:
            raise ValueError(text.BOX_BEYOND_LIMIT.format(
                width=box[0], height=box[1], pixels=box[0] * box[1], limit=max_pixels,
                option=name("max_pixels")))
    if only not in ("", "shrink", "enlarge"):
        raise ValueError(text.ONLY_CHOICES.format(value=only))
    if exact and only:
        raise ValueError(text.EXACT_AND_ONLY)
    if not isinstance(crop, str):
        raise TypeError(text.MUST_BE_STRING.format(name="crop", type=type(crop).__name__))
    crop = {"center": "centre"}.get(crop, crop)
    if crop and crop not in CROPS:
        raise ValueError(text.CROP_CHOICES.format(choices=", ".join(CROPS), value=crop))
    fill = fill or bool(crop)  # cutting to the box means filling it first
    if fill and (box is None or box[0] is None or box[1] is None):
        raise ValueError(text.FILL_NEEDS_BOX)
    if fill and (exact or only):
        raise ValueError(text.FILL_EXCLUDES)
    if subsampling not in SUBSAMPLINGS:
        raise ValueError(text.SUBSAMPLING_CHOICES.format(choices=", ".join(SUBSAMPLINGS),
                                                         value=subsampling))
    profile = None if export_profile is None else _export_profile(export_profile, name("export_profile"))
    if not isinstance(method, str):
        raise TypeError(text.MUST_BE_STRING.format(name="method", type=type(method).__name__))
    if method not in METHODS:
        raise ValueError(text.METHOD_CHOICES.format(choices=", ".join(METHODS), value=method))
    matlab = check_bool(name("matlab"), matlab)
    if matlab and (method == "dpid" or linear):
        raise ValueError(text.MATLAB_EXCLUDES.format(option=name("matlab")))
    lam = _check_real(name("lam"), lam)
    if not (0.0 <= lam <= LAMBDA_MAX):
        raise ValueError(text.LAMBDA_RANGE.format(name=name("lam"), high=LAMBDA_MAX, value=lam))
    fmt: str | None = None
    if format is not None:
        if not isinstance(format, str):
            raise TypeError(text.MUST_BE_STRING.format(name="format", type=type(format).__name__))
        fmt = OUTPUT_FORMATS.get(format.lower())
        if fmt is None:
            raise ValueError(text.FORMAT_CHOICES.format(choices=WRITABLE_NAMES, value=format))
    if quality is not None:
        quality = check_int(name("quality"), quality, 1, 100)
    return Settings(method=method, size=box, scale=scale, lam=lam, overwrite=overwrite,
                    exact=exact, only=only, rotate=rotate, strip=strip, linear=linear,
                    format=fmt, quality=quality, max_pixels=max_pixels, draft=draft,
                    matlab=matlab, command_line=cl, fill=fill, crop=crop, subsampling=subsampling,
                    export_profile=profile)


def _export_profile(value: Any, option: str) -> bytes:
    from .profiles import load_profile

    return load_profile(value, option)


# --------------------------------------------------------------------------
# The size of one result.


def _round_ratio(side: int, num: int, den: int) -> int:
    """side * num / den rounded half up, at least 1, in exact integers."""
    return max(1, (2 * side * num + den) // (2 * den))


def _ceil_ratio(side: int, num: int, den: int) -> int:
    """side * num / den rounded up, in exact integers."""
    return -(-side * num // den)


def target_size(settings: Settings, height: int, width: int) -> tuple[int, int]:
    """(height, width) of the result for an image of height x width (as it
    is shown, i.e. after orientation). Raises FileError when the result
    would be beyond the pixel limit."""
    limit = settings.max_pixels
    if settings.size is None:
        assert settings.scale is not None
        fh, fw = height * settings.scale, width * settings.scale
        if not (math.isfinite(fh) and math.isfinite(fw)) or fh * fw > 4.0 * limit:
            raise FileError(text.SCALED_BEYOND_PIXEL_LIMIT.format(
                width=width, height=height, scale=settings.scale, limit=limit), option="max_pixels")
        size = (max(1, math.floor(fh + 0.5)), max(1, math.floor(fw + 0.5)))
        if settings.matlab:  # imresize's rule: ceil(scale x side), in double
            size = (math.ceil(fh), math.ceil(fw))
    else:
        size = _box_size(settings, height, width)
    h, w = size
    if h * w > limit:
        raise FileError(text.RESULT_BEYOND_PIXEL_LIMIT.format(width=w, height=h, pixels=h * w,
                                                              limit=limit), option="max_pixels")
    return size


def _box_size(settings: Settings, height: int, width: int) -> tuple[int, int]:
    assert settings.size is not None
    box_w, box_h = settings.size
    if settings.exact:
        assert box_w is not None and box_h is not None
        return box_h, box_w
    # The factor num/den is the box side over the image side that limits
    # (that overhangs least, when filling). One side given, with --matlab:
    # imresize's [rows NaN], the other side ceil(side * num / den).
    ratio = _ceil_ratio if settings.matlab and None in settings.size else _round_ratio
    fits_width = box_w is not None and (box_h is None or box_w * height <= box_h * width)
    if settings.fill:
        fits_width = not fits_width
    if fits_width:
        assert box_w is not None
        num, den = box_w, width
        size = (ratio(height, box_w, width), box_w)
    else:
        assert box_h is not None
        num, den = box_h, height
        size = (box_h, ratio(width, box_h, height))
    if (settings.only == "shrink" and num >= den) or (settings.only == "enlarge" and num <= den):
        return height, width
    return size


def crop_size(settings: Settings, h: int, w: int) -> tuple[int, int] | None:
    """(height, width) that a resized h x w result is cut to, or None."""
    if not settings.crop or settings.size is None:
        return None
    box_w, box_h = settings.size
    assert box_w is not None and box_h is not None
    if (box_h, box_w) == (h, w):
        return None
    return min(box_h, h), min(box_w, w)


def output_size(probe: Any, settings: Settings) -> tuple[int, int]:
    """(height, width) of the result for a file whose header is `probe`
    (the box applies to the image as shown, i.e. after its orientation).
    Raises FileError beyond the pixel limit."""
    turned = settings.rotate and swaps_sides(probe.orientation)
    shown = (probe.width, probe.height) if turned else (probe.height, probe.width)
    return target_size(settings, *shown)


def choose_method(settings: Settings, source: tuple[int, int], target: tuple[int, int]) -> str:
    """The resizer for (height, width) -> (h, w): auto picks DPID when both
    sides shrink, cubic otherwise."""
    if settings.matlab:
        return "cubic"
    if settings.method != "auto":
        return settings.method
    return "dpid" if target[0] < source[0] and target[1] < source[1] else "cubic"


def worker_count(jobs: int, files: int | None = None) -> int:
    """--jobs N as a number of workers: 0 is the number of CPUs; at most
    JOBS_MAX, and never more than the files to do."""
    count = jobs or os.cpu_count() or 1
    count = max(1, min(count, JOBS_MAX))
    return count if files is None else max(1, min(count, files))


def spare_threads(jobs: int, workers: int) -> int:
    """Threads each of `workers` workers may give one file when --jobs N
    (0: the number of CPUs) asks for more workers than there are files:
    the cores the batch would leave idle, shared out."""
    count = max(1, min(jobs or os.cpu_count() or 1, JOBS_MAX))
    return max(1, count // max(1, workers))


# --------------------------------------------------------------------------
# argparse.


def _arg(convert: Any) -> Any:
    def parse(text: str) -> Any:
        try:
            return convert(text)
        except (ValueError, TypeError, OverflowError) as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    parse.__name__ = getattr(convert, "__name__", "value")
    return parse


def _positive_int(text: str) -> int:
    if not re.fullmatch(r"\s*\d+\s*", text):
        raise ValueError(messages.NOT_WHOLE_NUMBER.format(text=text))
    if len(text.strip()) > _DIGITS:
        raise ValueError(messages.NUMBER_TOO_LARGE.format(text=text.strip()))
    return int(text)


def _number(text: str) -> float:
    value = float(text)  # ValueError for non-numbers
    if not math.isfinite(value):
        raise ValueError(messages.NOT_FINITE.format(text=text))
    return value


def _scale(text: str) -> float:
    value = _number(text)
    if not value > 0:
        raise ValueError(messages.SCALE_NOT_POSITIVE)
    return value


def _jobs(text: str) -> int:
    return _positive_int(text)


def _lambda(text: str) -> float:
    value = float(text)  # ValueError for non-numbers
    if not 0.0 <= value <= LAMBDA_MAX:  # also NaN
        raise ValueError(messages.LAMBDA_FLAG_RANGE.format(high=LAMBDA_MAX))
    return value


def _quality(text: str) -> int:
    value = _positive_int(text)
    if not 1 <= value <= 100:
        raise ValueError(messages.QUALITY_RANGE)
    return value


HELP_EPILOG = """\
geometry (W = width, H = height: width first, as in every image tool):
  --size 800x600     fit inside 800 x 600, keeping the aspect ratio
                     (vipsthumbnail --size 800x600, ImageMagick -resize 800x600,
                     Pillow ImageOps.contain(im, (800, 600)))
  --size 800         fit inside 800 x 800 (ImageMagick -resize 800x800)
  --size 800x600!    exactly 800 x 600 (ImageMagick -resize 800x600!,
                     Pillow im.resize((800, 600)))
  --size 800x600>    only shrink (ImageMagick -resize '800x600>',
                     Pillow im.thumbnail((800, 600)))
  --size 800x600<    only enlarge (ImageMagick -resize '800x600<')
  --width 800        800 wide (--size 800x, ImageMagick -resize 800x)
  --height 600       600 high (--size x600, ImageMagick -resize x600)
  --size 800x600^    cover 800 x 600, one side overhanging (ImageMagick
                     -resize '800x600^'); with --crop, cut to exactly 800 x 600
                     (vipsthumbnail --smartcrop, Pillow ImageOps.fit)
  --size 25%         a quarter of each side (ImageMagick -resize 25%)
  --scale 0.25       the same
The side that does not meet the box is rounded half up, and is at least 1.
--size used to be HEIGHTxWIDTH and exact: the old --size 480x640 is --size 640x480! now.
"""


_UNITS = {"": 1, "B": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


def parse_memory(text: str) -> int:
    """'4G', '512M', '1.5g', '800000' (bytes) -> bytes. Units are powers of
    1024; an optional trailing 'B' or 'iB' is allowed."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([kmgtKMGT]?)(?:i?[bB])?\s*", text)
    if match is None:
        raise ValueError(messages.MEMORY_SYNTAX.format(text=text))
    value = float(match.group(1)) * _UNITS[match.group(2).upper()]
    if not math.isfinite(value) or value < 1:
        raise ValueError(messages.MEMORY_AT_LEAST)
    return int(value)


def format_size(size: float) -> str:
    for unit, factor in (("GB", 1 << 30), ("MB", 1 << 20), ("KB", 1 << 10)):
        if size >= factor:
            return f"{size / factor:.1f} {unit}"
    return f"{int(size)} B"



CONNECT_TIMEOUT = 10.0
SCHEDULER_SCHEMES = ("tcp", "tls", "ws", "wss", "inproc", "ucx")


def _seconds(text: str) -> float:
    value = _number(text)
    if not 0 < value <= 3600:
        raise ValueError(messages.TIMEOUT_RANGE)
    return value


def check_scheduler(address: str) -> str:
    """A Dask scheduler address, SCHEME://HOST:PORT (or HOST:PORT, which is
    tcp); ValueError saying what is wrong, before anything connects."""
    from urllib.parse import urlsplit

    text = address.strip()
    if "://" not in text:
        text = "tcp://" + text
    try:
        parts = urlsplit(text)
        port = parts.port
    except ValueError:
        raise ValueError(messages.SCHEDULER_PORT.format(address=address)) from None
    if parts.scheme not in SCHEDULER_SCHEMES:
        raise ValueError(messages.SCHEDULER_SCHEME.format(address=address, scheme=parts.scheme,
                                                         schemes=", ".join(SCHEDULER_SCHEMES)))
    if parts.scheme == "inproc":
        return text
    if not parts.hostname or parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(messages.SCHEDULER_FORM.format(address=address))
    if port is None:
        raise ValueError(messages.SCHEDULER_NO_PORT.format(address=address))
    return text


def _parse_memory(text: str) -> int:
    try:
        return parse_memory(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tresvale-resize",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=HELP_EPILOG,
        description=f"Resize {READABLE_NAMES.replace(' or ', ' and ')} images with detail-preserving "
                    "downscaling (DPID) or MATLAB-style bicubic resampling.")
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="image files, or folders searched recursively; - is standard input")
    parser.add_argument("--version", action="version", version=f"tresvale-resize {__version__}")
    parser.add_argument("--method", choices=METHODS, default="auto",
                        help="auto (default): dpid when both sides shrink, cubic otherwise; "
                             "dpid: detail-preserving, for shrinking; "
                             "cubic: MATLAB imresize bicubic, for shrinking or enlarging")
    parser.add_argument("-s", "--size", metavar="WxH",
                        help="fit inside a W x H box (see below): WxH, N, Wx, xH, with ! > < or ^; "
                             "or N%% to scale")
    parser.add_argument("--width", type=_arg(_positive_int), metavar="W", help="fit the width to W")
    parser.add_argument("--height", type=_arg(_positive_int), metavar="H", help="fit the height to H")
    parser.add_argument("--scale", type=_arg(_scale), metavar="F",
                        help="scale both sides by F (0.25 = a quarter); sides are rounded half up, "
                             "at least 1")
    parser.add_argument("--lambda", dest="lam", type=_arg(_lambda), default=DEFAULT_LAMBDA,
                        metavar="L",
                        help=f"DPID detail exponent, 0 to {LAMBDA_MAX:g}: 0 is a plain box average, "
                             f"larger values keep more fine detail (default {DEFAULT_LAMBDA}; "
                             f"1 is strong)")
    parser.add_argument("--linear", action="store_true",
                        help="resize in linear light: decode the sRGB curve first, encode it after")
    parser.add_argument("--no-rotate", action="store_true",
                        help="keep pixels as stored (do not apply the EXIF orientation); "
                             "the orientation tag is carried over unchanged")
    parser.add_argument("--strip", action="store_true",
                        help="drop metadata (EXIF, resolution, text) except the ICC profile")
    parser.add_argument("--crop", type=str.lower, choices=("centre", "center", "attention"),
                        help="fill the --size box and cut the overhang away: from the centre, or "
                             "where an attention measure (edges, saturation, skin tones) is "
                             "highest")
    parser.add_argument("--format", type=str.lower, choices=tuple(OUTPUT_FORMATS),
                        help="output format (default: the input's or the --out pattern's; BMP, "
                             "GIF and HEIC become PNG)")
    parser.add_argument("--quality", type=_arg(_quality), metavar="Q",
                        help=f"JPEG, WebP and AVIF quality, 1 to 100 (default {JPEG_QUALITY} for "
                             f"JPEG, Pillow's 80 for WebP and 75 for AVIF)")
    parser.add_argument("--subsampling", choices=SUBSAMPLINGS, default="auto",
                        help=f"JPEG chroma subsampling: auto (default) is 4:2:0 below quality "
                             f"{FULL_CHROMA_QUALITY} and 4:4:4 from {FULL_CHROMA_QUALITY} on; keep "
                             f"is the input's")
    parser.add_argument("--export-profile", metavar="srgb|PATH",
                        help="convert the colours from the embedded ICC profile (sRGB when there "
                             "is none) to sRGB or to the profile in PATH, and embed it")
    parser.add_argument("--matlab", action="store_true",
                        help="resize as MATLAB's imresize(A, ..., 'bicubic') on the 8- or 16-bit "
                             "codes: rounded after each pass, channels and alpha each on its own; "
                             "--scale F gives ceil(F x side)")
    parser.add_argument("--draft", action="store_true",
                        help="let the JPEG decoder shrink by a power of two first, keeping at "
                             "least twice the target size (faster; changes the results)")
    parser.add_argument("--max-pixels", type=_arg(_positive_int), default=DEFAULT_MAX_PIXELS,
                        metavar="N",
                        help=f"refuse images, and results, of more than N pixels "
                             f"(default {DEFAULT_MAX_PIXELS:,})")
    parser.add_argument("-o", "--out", type=Path, metavar="DIR|PATTERN|-",
                        help="folder for the results; or a name pattern such as tn_%%s.jpg "
                             "(%%s is the input's name without its suffix; relative to the "
                             "input's folder unless absolute; the suffix gives the format); "
                             "or - for standard output")
    parser.add_argument("--in-place", action="store_true",
                        help="replace each input by its result, as mogrify does (each file "
                             "atomically; with --format, the result goes beside the input under "
                             "the new suffix); excludes --out and --skip-existing")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--overwrite", action="store_true",
                          help="replace existing output files (earlier results; never an input)")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave existing output files alone and count them as skipped "
                               "rather than failed (to finish an interrupted batch)")
    parser.add_argument("--jobs", type=_arg(_jobs), default=0, metavar="N",
                        help="files resized at once, each in a worker process "
                             f"(default 0: the number of CPUs; at most {JOBS_MAX}; 1 works in this process)")
    parser.add_argument("--memory", type=_parse_memory, default=None, metavar="SIZE",
                        help="most pixel memory the batch holds at once, e.g. 4G or 800M "
                             "(default: a fifth of the available memory); a larger file runs alone")
    parser.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the batch on the Dask cluster whose scheduler is at ADDRESS, "
                             "e.g. tcp://scheduler.example.org:8786; its workers read and write "
                             "the files, on a filesystem they share (needs the dask extra)")
    parser.add_argument("--connect-timeout", type=_arg(_seconds), default=CONNECT_TIMEOUT,
                        metavar="S",
                        help=f"give up connecting to --scheduler after S seconds "
                             f"(default {CONNECT_TIMEOUT:g})")
    parser.add_argument("--demo", type=Path, metavar="DIR",
                        help="write a comparison sheet of both methods on a built-in sample into DIR")
    return parser


def settings_from_args(args: argparse.Namespace) -> Settings:
    """Settings from parsed arguments; ValueError/TypeError for a bad combination."""
    settings = make_settings(size=args.size, scale=args.scale, width=args.width, height=args.height,
                         method=args.method, lam=args.lam, linear=args.linear,
                         rotate=not args.no_rotate, strip=args.strip, format=args.format,
                         quality=args.quality, max_pixels=args.max_pixels, draft=args.draft,
                         overwrite=args.overwrite, matlab=args.matlab, crop=args.crop or "",
                         subsampling=args.subsampling, export_profile=args.export_profile,
                         _command_line=True)
    return dataclasses.replace(settings, in_place=bool(getattr(args, "in_place", False)))
