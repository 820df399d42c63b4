"""One image across the workers of a Dask cluster: its output rows split
into pieces, each worker reading only the input rows of its piece from the
shared filesystem (rowreaders) and resizing them band by band; this process
(the client) puts the pieces together, encodes and writes the result.

The result is the bytes of a local run: every piece is the same bands of
the same plan. A file without a row reader (JPEG, a paletted or interlaced
PNG, a TIFF stored turned or in planes, --matlab) is resized whole, by one
worker."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import messages as text
from .banding import BandPlan, resize_codes
from .decoders import open_source, png_metadata
from .encoders import encode_codes, output_maximum, save_options
from .errors import FileError
from .formats import Metadata, output_format, output_path
from .messages import quote
from .options import Settings, crop_size, output_size
from .pipeline import Job, band_plan, process
from .rowreaders import row_reader
from .writing import write_atomically

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["PIECE_SHARE", "resize_across", "spread_file", "piece_rows"]

# The input one piece reads, as a share of the smallest worker memory limit.
PIECE_SHARE = 0.3

Codes = npt.NDArray[Any]


def piece_rows(plan: BandPlan, input_bytes_per_row: int, budget: int, least: int
               ) -> list[tuple[int, int]]:
    """Output-row pieces: at least `least`, and each reading input rows of
    at most about `budget` bytes (codes and their float32 band)."""
    per_input_row = max(1, input_bytes_per_row)
    pieces = max(least, math.ceil(plan.height * per_input_row / max(1, budget)))
    pieces = min(pieces, plan.h)
    step = math.ceil(plan.h / pieces)
    return [(r0, min(plan.h, r0 + step)) for r0 in range(0, plan.h, step)]


def _piece_task(path: str, fmt: str, out_maximum: int, settings: Settings, h: int, w: int,
                r0: int, r1: int) -> tuple[Codes, Codes | None]:
    reader = row_reader(Path(path), fmt, 1)
    if reader is None:
        raise FileError(text.FILE_CHANGED)
    plan = band_plan(reader.shape, reader.alpha, settings, h, w)
    first, end = plan.input_rows(r0, r1)
    colour, alpha = reader.read(first, end)
    return resize_codes(colour, alpha, reader.maximum, out_maximum, plan, settings.linear,
                        held=first, rows=(r0, r1))


def _metadata(source: Any, rotate: bool) -> Metadata:
    """The metadata a local run carries over, without decoding the pixels."""
    meta = getattr(source, "metadata", None)
    if isinstance(meta, Metadata):
        return meta
    if source.format == "PNG":
        return png_metadata(source.handle)
    return source._metadata(rotate)  # type: ignore[no-any-return]


def resize_across(client: "Client", job: Job, settings: Settings,
                  piece_bytes: int | None = None) -> Path:
    """Resize job.source into job.target as `process` does, the work spread
    over the cluster's workers in pieces of output rows (each reading about
    `piece_bytes` of input at most; default PIECE_SHARE of the smallest
    worker memory limit); a file that cannot be read by rows is resized
    whole by one worker. Returns the path written; FileError as process."""
    if not spread_file(client, job, settings, piece_bytes):
        dask: Any = client
        dask.submit(process, job, settings, pure=False).result()
    return output_path(job.target, settings.format)


def spread_file(client: "Client", job: Job, settings: Settings,
                piece_bytes: int | None = None) -> bool:
    """resize_across for a file that can be read by rows; False (nothing
    done) for one that cannot."""
    dask: Any = client
    source = Path(os.path.abspath(job.source))
    target = output_path(Path(os.path.abspath(job.target)), settings.format)
    fmt = output_format(target)
    if os.path.lexists(target) and not settings.overwrite:
        raise FileError(text.TARGET_EXISTS.format(target=quote(target)), option="overwrite")
    with open_source(source, settings.max_pixels) as opened:
        info = opened.probe()
        reader = None if settings.matlab or (settings.draft and info.format == "JPEG") else \
            row_reader(source, info.format, opened.orientation if settings.rotate else 1)
        if reader is None:
            return False
        h, w = output_size(info, settings)
        if crop_size(settings, h, w) is not None or settings.export_profile is not None \
                or settings.in_place:
            return False  # the whole result is needed first, or the file is its own target
        metadata = _metadata(opened, settings.rotate)
    out_maximum = output_maximum(reader.maximum, fmt)
    if fmt == "JPEG" and reader.alpha:
        raise FileError(text.JPEG_NO_ALPHA, option="format")
    workers = dask.scheduler_info()["workers"]
    if piece_bytes is None:
        limits = [worker.get("memory_limit") or 0 for worker in workers.values()]
        smallest = min((m for m in limits if m), default=0)
        piece_bytes = int(smallest * PIECE_SHARE) if smallest else 256 << 20
    channels = reader.planes + (1 if reader.alpha else 0)
    per_row = reader.width * channels * (reader.maximum.bit_length() // 8 + 4)
    plan = band_plan(reader.shape, reader.alpha, settings, h, w)
    pieces = piece_rows(plan, per_row, piece_bytes, max(1, len(workers)))
    futures = [dask.submit(_piece_task, str(source), info.format, out_maximum, settings, h, w,
                           r0, r1, pure=False) for r0, r1 in pieces]
    dtype = np.uint8 if out_maximum == 255 else np.uint16
    colour = np.empty((h, w) if reader.planes == 1 else (h, w, 3), dtype=dtype)
    alpha = np.empty((h, w), dtype=dtype) if reader.alpha else None
    for (r0, r1), future in zip(pieces, futures):
        got, got_alpha = future.result()
        colour[r0:r1] = got
        if alpha is not None:
            alpha[r0:r1] = got_alpha
    image = encode_codes(colour, alpha, fmt)
    options = save_options(fmt, metadata, settings.quality, settings.strip, image,
                           settings.subsampling)
    write_atomically(image, target, fmt, settings.overwrite, options)
    return True
