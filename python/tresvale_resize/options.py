"""Command-line arguments, the settings of a batch and the output size."""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from pathlib import Path

__all__ = ["DEFAULT_LAMBDA", "Settings", "target_size", "build_parser"]

DEFAULT_LAMBDA = 0.5


@dataclass(frozen=True)
class Settings:
    method: str
    size: tuple[int, int] | None
    scale: float | None
    lam: float
    overwrite: bool


def target_size(settings: Settings, height: int, width: int) -> tuple[int, int]:
    if settings.size is not None:
        return settings.size
    assert settings.scale is not None
    return (max(1, math.floor(height * settings.scale + 0.5)),
            max(1, math.floor(width * settings.scale + 0.5)))


def _parse_size(text: str) -> tuple[int, int]:
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"expected HEIGHTxWIDTH, e.g. 480x640, not {text!r}")
    h, w = int(parts[0]), int(parts[1])
    if h < 1 or w < 1:
        raise argparse.ArgumentTypeError("height and width must be at least 1")
    return h, w


def _parse_scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("the scale must be a positive number")
    return value


def _parse_lambda(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("lambda must be finite")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tresvale-resize",
        description="Resize PNG, JPEG and TIFF images (8-bit; 16-bit grey, RGB and RGBA "
                    "in PNG and TIFF) with "
                    "detail-preserving downscaling (DPID) or MATLAB-style bicubic resampling.")
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="image files, or folders searched recursively")
    parser.add_argument("--method", choices=("dpid", "cubic"), default="dpid",
                        help="dpid (default): detail-preserving, for shrinking; "
                             "cubic: MATLAB imresize bicubic, for shrinking or enlarging")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--size", type=_parse_size, metavar="HxW",
                       help="output height and width in pixels, e.g. 480x640")
    group.add_argument("--scale", type=_parse_scale, metavar="F",
                       help="scale both sides by F (0.25 = a quarter); sides are rounded, at least 1")
    parser.add_argument("--lambda", dest="lam", type=_parse_lambda, default=DEFAULT_LAMBDA,
                        metavar="L",
                        help="DPID detail exponent: 0 is a plain box average, larger values "
                             f"keep more fine detail (default {DEFAULT_LAMBDA}; 1 is strong)")
    parser.add_argument("--out", type=Path, metavar="DIR", help="folder for the results")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--overwrite", action="store_true", help="replace existing output files")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave existing output files alone and count them as skipped "
                               "rather than failed (to finish an interrupted batch)")
    parser.add_argument("--jobs", type=int, default=0, metavar="N",
                        help="worker threads (default: the number of CPUs)")
    parser.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the batch on the Dask cluster whose scheduler is at ADDRESS, "
                             "e.g. tcp://scheduler.example.org:8786; its workers read and write "
                             "the files, on a filesystem they share (needs the dask extra)")
    parser.add_argument("--demo", type=Path, metavar="DIR",
                        help="write a comparison sheet of both methods on a built-in sample into DIR")
    return parser
