"""Where results go, as ``--out`` says: a folder (the default), a name
pattern as vipsthumbnail's ``-o`` has it, or standard output.

A pattern holds ``%s``, which stands for the input's name without its
suffix (``-o tn_%s.jpg``: ``photos/a.png`` gives ``photos/tn_a.jpg``). A
relative pattern is taken from the input's own folder, an absolute one as
it is; the pattern's suffix gives the output format (``--format`` renames,
as it does any result), and a pattern without one keeps the input's.
"""

from __future__ import annotations

import os
from pathlib import Path

from .formats import EXTENSIONS

__all__ = ["STREAM", "STDIN_STEM", "is_pattern", "is_stream", "pattern_target"]

STREAM = "-"
# What %s stands for when the input is standard input.
STDIN_STEM = "stdin"


def is_stream(out: object) -> bool:
    return os.fspath(out) == STREAM if isinstance(out, (str, os.PathLike)) else False


def is_pattern(out: object) -> bool:
    return isinstance(out, (str, os.PathLike)) and "%s" in os.fspath(out)


def pattern_target(pattern: str | os.PathLike[str], source: Path, suffix: str | None = None) -> Path:
    """The result's path for `source` under a name pattern. A name without
    an image suffix gets `suffix`, by default the input's."""
    text = os.fspath(pattern)
    stdin = os.fspath(source) == STREAM
    name = text.replace("%s", STDIN_STEM if stdin else source.stem)
    if Path(name).suffix.lower() not in EXTENSIONS:
        name += suffix if suffix is not None else ("" if stdin else source.suffix)
    if os.path.isabs(name) or stdin:
        return Path(name)
    return source.parent / name
