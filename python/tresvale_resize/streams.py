"""One image through standard input or standard output: ``-`` as the input
reads it from standard input (its format told by its contents), ``--out -``
writes the result to standard output (in the ``--format`` asked for, or
the input's). The result is made in memory and written in one piece, so a
failure writes nothing."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import BinaryIO

from . import messages as text
from .decoders import Source, open_data, open_source, require_codec
from .encoders import encode_bytes
from .errors import FileError
from .formats import OUTPUT_SUFFIX, WRITABLE, output_format, output_path
from .messages import os_message, quote
from .naming import STDIN_STEM, STREAM, is_pattern, is_stream, pattern_target
from .options import Settings
from .pipeline import render, unchanged
from .writing import copy_atomically, write_atomically

__all__ = ["STREAM_LIMIT", "Existing", "resize_stream"]

# The most read from standard input (a file of any size can be named instead).
STREAM_LIMIT = 1 << 30


def _read_stdin(stream: BinaryIO) -> bytes:
    if stream.isatty():
        raise FileError(text.STDIN_IS_A_TERMINAL)
    data = stream.read(STREAM_LIMIT + 1)
    if len(data) > STREAM_LIMIT:
        raise FileError(text.STDIN_TOO_LONG.format(mib=STREAM_LIMIT >> 20))
    if not data:
        raise FileError(text.STDIN_EMPTY)
    return data


def _standard(name: str, closed: str) -> BinaryIO:
    stream = getattr(sys, name, None)
    binary = getattr(stream, "buffer", None)
    if binary is None:
        raise FileError(closed)
    return binary  # type: ignore[no-any-return]


def _stream_format(source: Source, settings: Settings) -> str:
    if settings.format is not None:
        return settings.format
    return source.format if source.format in WRITABLE else "PNG"


class Existing(Exception):
    """The result exists, and the run skips existing results."""


def resize_stream(source: str, out: Path, settings: Settings,
                  stdin: BinaryIO | None = None, stdout: BinaryIO | None = None,
                  skip_existing: bool = False) -> Path | None:
    """Resize `source` (a path, or "-") into `out` (a folder, a name pattern
    or "-"). Returns the file written (None for standard output); raises
    FileError naming what went wrong, or Existing for a result that exists
    when `skip_existing` says to leave it."""
    to_stdout = is_stream(out)
    if to_stdout:
        stdout = stdout if stdout is not None else _standard("stdout", text.STDOUT_CLOSED)
        if stdout.isatty():
            raise FileError(text.STDOUT_IS_A_TERMINAL)
    if source == STREAM:
        data = _read_stdin(stdin if stdin is not None else _standard("stdin", text.STDIN_CLOSED))
        opened = open_data(data, text.STDIN_NAME, settings.max_pixels)
    else:
        opened = open_source(Path(source), settings.max_pixels)
    with opened:
        if to_stdout:
            fmt = _stream_format(opened, settings)
            require_codec(fmt)
            if unchanged(opened.probe(), settings, fmt):
                opened.handle.seek(0)
                result = opened.handle.read()
            else:
                image, options = render(opened, settings, fmt)
                result = encode_bytes(image, fmt, options)
            assert stdout is not None
            _write_out(stdout, result)
            return None
        suffix = OUTPUT_SUFFIX[_stream_format(opened, settings)]
        if is_pattern(out):
            target = output_path(pattern_target(out, Path(source), suffix if source == STREAM else None),
                                 settings.format)
        else:
            target = output_path(out / (STDIN_STEM + suffix), settings.format)
        fmt = output_format(target)
        require_codec(fmt)
        if os.path.lexists(target) and not settings.overwrite:
            if skip_existing:
                raise Existing(str(target))
            raise FileError(text.TARGET_EXISTS.format(target=quote(target)), option="overwrite")
        if unchanged(opened.probe(), settings, fmt):
            copy_atomically(opened.handle, target, settings.overwrite)
        else:
            image, options = render(opened, settings, fmt)
            write_atomically(image, target, fmt, settings.overwrite, options)
        return target


def _write_out(stdout: BinaryIO, data: bytes) -> None:
    try:
        stdout.write(data)
        stdout.flush()
    except BrokenPipeError:
        # Nobody reads on: say so once, and keep Python from saying it again
        # when it flushes at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, AttributeError):
            pass
        raise FileError(text.STDOUT_CLOSED) from None
    except OSError as exc:
        raise FileError(text.STDOUT_FAILED.format(why=os_message(exc))) from None
