"""One image across the workers of a Dask cluster: its output rows split
into pieces, each worker reading only the input rows of its piece from the
shared filesystem (bandio: a TIFF's strips or tiles, a PNG's rows from its
start) and resizing them band by band; this process (the client) puts the
pieces together, encodes and writes the result.

The result is the bytes of a local run: every piece is the same bands of
the same plan. A file that bandio decodes whole (JPEG, an interlaced PNG, a
TIFF layout Pillow reads), one stored turned, and --matlab, fill and crop
or a colour export are resized whole, by one worker."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import messages as text
from .banding import BandPlan, resize_codes
from .bandio import BandReader, open_bands
from .encoders import encode_codes, output_maximum, save_options
from .errors import FileError
from .formats import output_format, output_path
from .messages import quote
from .options import Settings, crop_size, output_size
from .pipeline import Job, band_plan, process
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


def _layout(reader: BandReader) -> tuple[tuple[int, ...], bool]:
    """The colour's shape and whether there is alpha."""
    shape = (reader.height, reader.width) + (() if reader.channels <= 2 else (3,))
    return shape, reader.channels in (2, 4)


def _split(codes: Codes, alpha: bool) -> tuple[Codes, Codes | None]:
    colour = codes[:, :, 0] if codes.shape[2] <= 2 else codes[:, :, :3]
    return colour, (codes[:, :, -1] if alpha else None)


def _piece_task(path: str, out_maximum: int, settings: Settings, h: int, w: int,
                r0: int, r1: int) -> tuple[Codes, Codes | None]:
    with open_bands(path, settings.max_pixels) as reader:
        shape, alpha = _layout(reader)
        plan = band_plan(shape, alpha, settings, h, w)
        first, end = plan.input_rows(r0, r1)
        colour, alpha_codes = _split(reader.read_rows(first, end), alpha)
        maximum = 65535 if reader.bit_depth == 16 else 255
    return resize_codes(colour, alpha_codes, maximum, out_maximum, plan, settings.linear,
                        held=first, rows=(r0, r1))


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
    with open_bands(source, settings.max_pixels) as reader:
        if (reader.whole or settings.matlab or (settings.rotate and reader.orientation not in (0, 1))
                or (reader.channels == 2 and reader.bit_depth == 16)):
            return False  # decoded whole anyway, turned, or refused: one worker does it
        h, w = output_size(reader, settings)
        if crop_size(settings, h, w) is not None or settings.export_profile is not None \
                or settings.in_place:
            return False  # the whole result is needed first, or the file is its own target
        metadata = reader.metadata
        shape, alpha_there = _layout(reader)
        maximum = 65535 if reader.bit_depth == 16 else 255
    out_maximum = output_maximum(maximum, fmt)
    if fmt == "JPEG" and alpha_there:
        raise FileError(text.JPEG_NO_ALPHA, option="format")
    workers = dask.scheduler_info()["workers"]
    if piece_bytes is None:
        limits = [worker.get("memory_limit") or 0 for worker in workers.values()]
        smallest = min((m for m in limits if m), default=0)
        piece_bytes = int(smallest * PIECE_SHARE) if smallest else 256 << 20
    channels = (3 if len(shape) == 3 else 1) + (1 if alpha_there else 0)
    per_row = shape[1] * channels * (maximum.bit_length() // 8 + 4)  # codes and float32 band
    plan = band_plan(shape, alpha_there, settings, h, w)
    pieces = piece_rows(plan, per_row, piece_bytes, max(1, len(workers)))
    futures = [dask.submit(_piece_task, str(source), out_maximum, settings, h, w, r0, r1,
                           pure=False) for r0, r1 in pieces]
    dtype = np.uint8 if out_maximum == 255 else np.uint16
    colour = np.empty((h, w) + shape[2:], dtype=dtype)
    alpha = np.empty((h, w), dtype=dtype) if alpha_there else None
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
