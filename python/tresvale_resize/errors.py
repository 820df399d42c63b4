"""The error of one input or output file, shared by reading, writing and the batch."""

from __future__ import annotations

from pathlib import Path

from . import messages as text
from .messages import hint, os_message, quote

__all__ = ["FileError", "describe"]


class FileError(Exception):
    """A problem with one file; a batch carries on without it.

    `reason` is the one-line text, `path` the file it concerns (None until
    the caller that knows it names it), `option` the Python name of an
    option that would resolve it ("max_pixels", "overwrite", "format"), shown
    as a closing hint. ``str()`` is the whole message, the file first.
    """

    def __init__(self, reason: str, *, path: "str | Path | None" = None,
                 option: str | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.path = None if path is None else Path(path)
        self.option = option

    def text(self, command_line: bool = False) -> str:
        """The reason and its hint, without the file's name, with the option
        spelt for the command line or for Python."""
        return self.reason + hint(self.option, command_line)

    def naming(self, path: "str | Path") -> "FileError":
        """This error, naming `path` (unless it names a file already)."""
        if self.path is not None:
            return self
        named = FileError(self.reason, path=path, option=self.option)
        named.__traceback__ = self.__traceback__
        return named

    def __str__(self) -> str:
        where = "" if self.path is None else f"{quote(self.path)}: "
        return where + self.text(False)

    def __reduce__(self) -> "tuple[object, ...]":
        return (_rebuild, (self.reason, self.path, self.option))


def _rebuild(reason: str, path: "Path | None", option: str | None) -> FileError:
    return FileError(reason, path=path, option=option)


def describe(exc: BaseException, command_line: bool = False) -> str:
    """The one-line message reported for a file whose job raised `exc`
    (without the file's name, which the report carries), options spelt for
    the command line or for Python."""
    if isinstance(exc, FileError):
        return exc.text(command_line)
    if isinstance(exc, MemoryError):
        return text.NOT_ENOUGH_MEMORY
    if isinstance(exc, OSError):
        return os_message(exc)
    return " ".join(f"{type(exc).__name__}: {exc}".split())
