"""The texts the user sees: the command line's lines and the message
helpers every report goes through. One line per failed file, names quoted
so that no file name can forge a line.

Standard error may be closed, or a pipe that nobody reads: `emit` never
blocks for long and never raises."""

from __future__ import annotations

import os
import select
import sys

__all__ = ["PROGRAM", "escape", "quote", "os_message", "one_line", "emit", "file_line",
           "summary_line", "interrupted_line", "nothing_to_do_line", "stopped_line",
           "WORKER_DIED", "SAME_OUTPUT", "IS_AN_INPUT", "REPLACES_ITSELF", "EXISTS",
           "EXISTS_UNREPLACED", "EXISTING_MANY", "NOT_AN_IMAGE_NAME", "HEIC_EXTRA", "NO_AVIF",
           "STDIN_NAME", "STDIN_CLOSED", "STDIN_IS_A_TERMINAL", "STDIN_TOO_LONG", "STDIN_EMPTY", "NOT_AN_IMAGE",
           "STDOUT_IS_A_TERMINAL", "STDOUT_CLOSED"]

PROGRAM = "tresvale-resize"

# Reasons recorded for a file.
WORKER_DIED = "the worker process died ({why})"
SAME_OUTPUT = "would write the same output as {other}; not written"
IS_AN_INPUT = "its output {target} would replace the input {source}; not written (inputs are never replaced)"
REPLACES_ITSELF = "its output would replace the file itself; not written (inputs are never replaced)"
EXISTS = "the output exists"
EXISTS_UNREPLACED = "exists (use --overwrite to replace it)"
# After the first existing result's name, for a batch run again over its results.
EXISTING_MANY = ("exists, and so do {more} more results of this batch: none replaced "
                 "(--overwrite replaces them, --skip-existing skips them)")
NOT_AN_IMAGE_NAME = "not a PNG, JPEG, TIFF, WebP, AVIF, HEIC, BMP or GIF file name"
HEIC_EXTRA = "reading HEIC needs the heic extra (pip install 'tresvale[heic]')"
NO_AVIF = "this Pillow was built without AVIF support"
# Standard input and output.
STDIN_NAME = "standard input"
STDIN_IS_A_TERMINAL = "standard input is a terminal: send an image into it through a pipe"
STDIN_TOO_LONG = "more than {mib} MiB on standard input; save the image to a file and name it instead"
STDIN_EMPTY = "nothing on standard input"
STDIN_CLOSED = "standard input is closed"
NOT_AN_IMAGE = "not an image in a format read here (PNG, JPEG, TIFF, WebP, AVIF, HEIC, BMP or GIF)"
STDOUT_IS_A_TERMINAL = "standard output is a terminal: send it to a file or a pipe"
STDOUT_CLOSED = "standard output was closed before the image was written"


def escape(text: str) -> str:
    """`text` with control characters and undecodable bytes (kept by
    surrogateescape) written as backslash escapes."""
    if text.isprintable():
        return text
    parts = []
    for ch in text:
        if 0xDC80 <= ord(ch) <= 0xDCFF:
            parts.append(f"\\x{ord(ch) - 0xDC00:02x}")
        elif ch == "\\":
            parts.append("\\\\")
        elif ch.isprintable():
            parts.append(ch)
        else:
            parts.append(ch.encode("unicode_escape").decode("ascii"))
    return "".join(parts)


def quote(name: object) -> str:
    """A file name fit for a one-line message: as it is when printable,
    otherwise in quotes with control characters and undecodable bytes
    escaped, so that a newline in a name cannot forge a report line."""
    text = str(name)
    if text.isprintable():
        return text
    return "'" + escape(text).replace("'", "\\'") + "'"


def os_message(exc: OSError) -> str:
    """The operating system's reason, without the file name it carries
    (which may be a temporary one)."""
    return exc.strerror or str(exc) or type(exc).__name__


def one_line(text: str) -> str:
    return escape(" ".join(str(text).splitlines()))


def file_line(path: object, message: str) -> str:
    return f"{PROGRAM}: {quote(path)}: {one_line(message)}"


def summary_line(written: int, skipped: int, failed: int, seconds: float) -> str:
    return f"{PROGRAM}: {written} written, {skipped} skipped, {failed} failed in {seconds:.1f} s"


def interrupted_line(written: int, not_written: int) -> str:
    files = "file" if written == 1 else "files"
    return f"{PROGRAM}: interrupted: {written} {files} written, {not_written} not"


def nothing_to_do_line(skipped: int) -> str:
    return (f"{PROGRAM}: nothing to do: no images found ({skipped} "
            f"{'file' if skipped == 1 else 'files'} skipped)")


def stopped_line(reason: object) -> str:
    return f"{PROGRAM}: the batch stopped: {one_line(str(reason))}"


# A line that cannot be written within this time is dropped, and so are all
# later ones to that descriptor: a full pipe that nobody reads must not
# stall the batch.
EMIT_WAIT_SECONDS = 2.0
_stuck: set[int] = set()


def emit(line: str) -> None:
    """Write `line` to standard error (above the progress bar, if one
    shows); nothing if standard error is closed or stuck. Never raises."""
    stream = sys.stderr
    if stream is None:
        return
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:  # pragma: no cover - tqdm is a dependency
        tqdm = None
    try:
        fd: int | None = stream.fileno()
    except (OSError, ValueError, AttributeError):
        fd = None  # not a descriptor (a test's capture, a StringIO)
    if fd is None:
        try:
            if tqdm is not None:
                tqdm.write(line, file=stream)
            else:  # pragma: no cover
                print(line, file=stream)
        except (OSError, ValueError):
            pass
        return
    if fd in _stuck:
        return
    try:
        _, writable, _ = select.select([], [fd], [], EMIT_WAIT_SECONDS)
    except (OSError, ValueError):
        writable = []
    if not writable:
        _stuck.add(fd)
        return
    data = (line + "\n").encode("utf-8", "surrogateescape")[:select.PIPE_BUF]
    if not data.endswith(b"\n"):
        data = data[:-1] + b"\n"
    try:
        if tqdm is not None:
            with tqdm.external_write_mode(file=stream):
                os.write(fd, data)
        else:  # pragma: no cover
            os.write(fd, data)
    except (OSError, ValueError):
        _stuck.add(fd)
