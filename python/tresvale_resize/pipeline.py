"""One file: read (as integer codes), turn upright, resize band by band,
write; and how its failure is described."""

from __future__ import annotations

import os
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import messages as text
from .bandio import open_bands
from .banding import BandPlan, resize_codes
from .colour import linear_to_srgb, srgb_to_linear
from .convert import F32, resize_image, to_float
from .crop import cut
from .decoders import Source, open_source, require_codec
from .encoders import encode_codes, encode_image, output_maximum, save_options
from .errors import FileError, describe
from .formats import EXTENSIONS, READABLE_NAMES, Probe, output_format, output_path
from .messages import quote
from .options import Settings, choose_method, crop_size, output_size, target_size
from .profiles import convert_colours
from .writing import copy_atomically, write_atomically
from .orientation import swaps_sides

__all__ = ["FileError", "Job", "process", "describe", "resize_decoded", "resize_decoded_codes",
           "band_plan", "output_size", "render", "unchanged"]


Codes = npt.NDArray[Any]


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path


def resize_decoded(colour: F32, alpha: F32 | None, settings: Settings, h: int, w: int
                   ) -> tuple[F32, F32 | None]:
    """The float image resized to h x w as `settings` say: the method
    (auto chooses from the sizes) and, with `linear`, in linear light."""
    height, width = colour.shape[:2]
    method = choose_method(settings, (height, width), (h, w))
    if settings.linear:
        colour = srgb_to_linear(colour)
    out, new_alpha = resize_image(colour, alpha, method, h, w, settings.lam)
    if colour.ndim == 2 and out.ndim == 3:  # pragma: no cover - grey stays rank 2
        out = out[:, :, 0]
    if settings.linear:
        out = linear_to_srgb(out)
    return out, new_alpha


def band_plan(shape: tuple[int, ...], alpha: bool, settings: Settings, h: int, w: int
              ) -> BandPlan:
    """The band plan of one resize of an image of `shape` to h x w."""
    method = choose_method(settings, (shape[0], shape[1]), (h, w))
    return BandPlan.make(method, shape, alpha, h, w, settings.lam)


def resize_decoded_codes(colour: Codes, alpha: Codes | None, maximum: int,
                         out_maximum: int | None, settings: Settings, h: int, w: int
                         ) -> tuple[Codes, Codes | None]:
    """Decoded codes resized to h x w codes of `out_maximum` (None: the
    float32 values before rounding), band by band, as `settings` say: the
    result of resize_decoded on the codes as float32."""
    plan = band_plan(colour.shape, alpha is not None, settings, h, w)
    return resize_codes(colour, alpha, maximum, out_maximum, plan, settings.linear)


def process(job: Job, settings: Settings) -> None:
    """Resize job.source into job.target (renamed for settings.format as
    output_path says). Raises FileError for anything wrong with this file."""
    if job.source.suffix.lower() not in EXTENSIONS:
        raise FileError(text.NOT_AN_IMAGE_NAME.format(names=READABLE_NAMES))
    target = output_path(job.target, settings.format)
    fmt = output_format(target)
    require_codec(fmt)
    own = settings.in_place and _same_file(target, job.source)
    if os.path.lexists(target) and not (settings.overwrite or own):
        raise FileError(text.TARGET_EXISTS.format(target=quote(target)), option="overwrite")
    with open_source(job.source, settings.max_pixels) as source:
        if unchanged(source.probe(), settings, fmt):
            if not own:  # in place, the file is its own result already
                copy_atomically(source.handle, target, settings.overwrite)
            return
        banded = render_bands(job.source, source, settings, fmt)
        image, options = banded if banded is not None else render(source, settings, fmt)
    write_atomically(image, target, fmt, settings.overwrite or own, options)


def render_bands(path: Path, source: Source, settings: Settings, fmt: str
                 ) -> tuple[object, dict[str, object]] | None:
    """render for a file that bandio reads band by band (PNG rows, TIFF
    strips or tiles), reading each band's input rows as the band needs them
    and holding only those; None for a file it decodes whole, one to be
    turned upright, a TIFF whose segments tifffile cannot decode here, and
    --matlab, fill and crop or a colour export, which render takes. The
    metadata is the opened source's (a PNG's from its chunks)."""
    if settings.matlab or settings.export_profile is not None:
        return None
    with open_bands(path, settings.max_pixels, threads=settings.threads) as reader:
        if (reader.whole or (settings.rotate and reader.orientation not in (0, 1))
                or (reader.channels == 2 and reader.bit_depth == 16)):
            return None
        h, w = output_size(reader, settings)
        if crop_size(settings, h, w) is not None:
            return None
        maximum = 65535 if reader.bit_depth == 16 else 255
        out_maximum = output_maximum(maximum, fmt)
        alpha_there = reader.channels in (2, 4)
        if fmt == "JPEG" and alpha_there:
            raise FileError(text.JPEG_NO_ALPHA, option="format")
        shape = (reader.height, reader.width) + (() if reader.channels <= 2 else (3,))
        plan = band_plan(shape, alpha_there, settings, h, w)
        dtype = np.uint8 if out_maximum == 255 else np.uint16
        colour = np.empty((h, w) + shape[2:], dtype=dtype)
        alpha = np.empty((h, w), dtype=dtype) if alpha_there else None
        try:
            bands = _read_bands(reader, plan, alpha_there, maximum, out_maximum, settings,
                                colour, alpha)
        except FileError:
            if reader.format == "TIFF":
                return None  # a compression only Pillow decodes here: it says what is wrong
            raise
        metadata = _source_metadata(source, reader, settings.rotate)
    del bands
    image = encode_codes(colour, alpha, fmt)
    options = save_options(fmt, metadata, settings.quality, settings.strip, image,
                           settings.subsampling)
    return image, options


def _source_metadata(source: Source, reader: Any, rotate: bool) -> Any:
    own = getattr(source, "metadata", None)
    if own is not None:
        return own
    if reader.format == "PNG":
        return reader.metadata  # Pillow would decode the whole image to look for a late eXIf
    return source._metadata(rotate)  # type: ignore[attr-defined]


def _read_bands(reader: Any, plan: BandPlan, alpha_there: bool, maximum: int, out_maximum: int,
                settings: Settings, colour: Codes, alpha: Codes | None) -> int:
    """Output rows band by band into colour and alpha; the bands' count.
    Input rows are read in order here; with settings.threads > 1 that many
    bands are resized at once (the band entry releases the GIL), each
    stored as it completes in order, so at most `threads` bands are held."""
    threads = max(1, settings.threads)
    pool = ThreadPoolExecutor(threads) if threads > 1 else None
    pending: deque[tuple[int, int, Future[tuple[Codes, Codes | None]]]] = deque()

    def store(r0: int, r1: int, got: Codes, got_alpha: Codes | None) -> None:
        colour[r0:r1] = got
        if alpha is not None:
            alpha[r0:r1] = got_alpha

    try:
        held, rows = 0, reader.read_rows(0, 0)
        count = 0
        for r0, r1 in plan.bands():
            first, end = plan.input_rows(r0, r1)
            # Rows are read once, in order: keep what this band shares with
            # the one before, read what follows.
            kept = rows[max(0, first - held):]
            start = held + rows.shape[0]
            fresh = reader.read_rows(start, end) if end > start else rows[:0]
            rows = np.concatenate([kept, fresh]) if kept.shape[0] else fresh
            held = max(start, end) - rows.shape[0]
            c = rows[:, :, 0] if rows.shape[2] <= 2 else rows[:, :, :3]
            a = rows[:, :, -1] if alpha_there else None
            if pool is None:
                store(r0, r1, *resize_codes(c, a, maximum, out_maximum, plan, settings.linear,
                                            held=held, rows=(r0, r1)))
            else:
                while len(pending) >= threads:
                    done = pending.popleft()
                    store(done[0], done[1], *done[2].result())
                pending.append((r0, r1, pool.submit(resize_codes, c, a, maximum, out_maximum, plan,
                                                    settings.linear, held=held, rows=(r0, r1))))
            count += 1
        while pending:
            done = pending.popleft()
            store(done[0], done[1], *done[2].result())
        return count
    finally:
        if pool is not None:
            for _, _, future in pending:
                future.cancel()
            pool.shutdown(wait=True)


def unchanged(probe: Probe, settings: Settings, fmt: str) -> bool:
    """Whether the result would be the input itself: the same format and
    size, nothing to turn upright, and no change of metadata, colours or
    encoding asked for. Such a file is copied as it is."""
    if probe.format != fmt or (settings.rotate and probe.orientation != 1):
        return False
    if settings.strip or settings.export_profile is not None or settings.quality is not None:
        return False
    if settings.subsampling not in ("auto", "keep"):
        return False
    h, w = output_size(probe, settings)
    return (h, w) == (probe.height, probe.width) and crop_size(settings, h, w) is None


def render(source: Source, settings: Settings, fmt: str) -> tuple[object, dict[str, object]]:
    """The result for an opened source: the image to save as `fmt` and the
    options to save it with."""
    turned = settings.rotate and swaps_sides(source.orientation)
    h, w = output_size(source.probe(), settings)
    if settings.draft:
        # At least twice the target, in the stored orientation.
        source.draft(2 * (h if turned else w), 2 * (w if turned else h))
    decoded = source.decode(settings.rotate)
    if settings.rotate and swaps_sides(decoded.orientation) != turned:
        # An orientation found only after the pixels (a PNG's late eXIf).
        h, w = target_size(settings, *decoded.colour.shape[:2])
    out_maximum = output_maximum(decoded.maximum, fmt)
    if fmt == "JPEG" and decoded.alpha is not None:
        raise FileError(text.JPEG_NO_ALPHA, option="format")
    box = crop_size(settings, h, w)
    if settings.matlab:
        from .matlab import imresize_codes

        colour, alpha = imresize_codes(decoded.colour, decoded.alpha, decoded.maximum,
                                       out_maximum if box is None else decoded.maximum, h, w)
        if box is not None:
            colour = to_float(colour, decoded.maximum)
            alpha = None if alpha is None else to_float(alpha, decoded.maximum)
    else:
        colour, alpha = resize_decoded_codes(decoded.colour, decoded.alpha, decoded.maximum,
                                             out_maximum if box is None else None, settings, h, w)
    del decoded.colour, decoded.alpha
    if box is not None:
        # The attention measure reads the float32 result, before rounding.
        colour, alpha = cut(colour, alpha, box, settings.crop)
        image = encode_image(colour, alpha, decoded.maximum, fmt)
    else:
        image = encode_codes(colour, alpha, fmt)
    del colour, alpha
    metadata = decoded.metadata
    if settings.export_profile is not None:
        image = convert_colours(image, metadata.icc, settings.export_profile)
        metadata.icc = settings.export_profile
    options = save_options(fmt, metadata, settings.quality, settings.strip, image,
                           settings.subsampling)
    return image, options


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
