"""One file: read, convert, resize, write; and how its failure is described."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from .convert import resize_image
from .errors import FileError
from .formats import EXTENSIONS, encode_image, read_image, write_atomically
from .options import Settings, target_size

__all__ = ["FileError", "Job", "process", "describe"]


@dataclass(frozen=True)
class Job:
    source: Path
    target: Path


def process(job: Job, settings: Settings) -> None:
    fmt = EXTENSIONS.get(job.source.suffix.lower())
    if fmt is None:
        raise FileError("not a PNG, JPEG or TIFF file name")
    if job.target.exists() and not settings.overwrite:
        raise FileError(f"{job.target} exists (use --overwrite to replace it)")
    decoded = read_image(job.source)
    height, width = decoded.colour.shape[:2]
    h, w = target_size(settings, height, width)
    colour, alpha = resize_image(decoded.colour, decoded.alpha, settings.method, h, w, settings.lam)
    if decoded.colour.ndim == 2 and colour.ndim == 3:  # pragma: no cover - grey stays rank 2
        colour = colour[:, :, 0]
    write_atomically(encode_image(colour, alpha, decoded.maximum), job.target, fmt,
                     settings.overwrite, decoded.info)


def describe(exc: BaseException) -> str:
    """The one-line message reported for a file whose job raised `exc`."""
    if isinstance(exc, FileError):
        return str(exc)
    if isinstance(exc, MemoryError):
        return "not enough memory for this size"
    return f"{type(exc).__name__}: {exc}"
