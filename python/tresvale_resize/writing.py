"""Writing a result atomically: a temporary file beside the target, moved
into place, so that a reader never sees a half-written file and a failure
leaves nothing; and the temporary files that killed writers leave behind.

Temporary files are named ".tv<writer's pid>-<8 random characters>.part".
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO

from . import messages as text
from .encoders import DeepColour
from .errors import FileError
from .formats import JPEG_QUALITY
from .messages import os_message, quote

__all__ = ["TEMP_PREFIX", "TEMP_SUFFIX", "Verbatim", "write_atomically", "copy_atomically",
           "temp_writer", "sweep_writer", "remove_stale_temps", "filesystem_clock"]



def _read_umask() -> int:
    """The process's umask, read without setting it (os.umask would change
    it for every thread for a moment)."""
    try:
        with open("/proc/self/status") as handle:
            for line in handle:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)  # pragma: no cover - no /proc: the only way to learn it
    os.umask(mask)
    return mask


# mkstemp creates files readable by the owner only; results get the usual
# permissions instead.
_UMASK = _read_umask()

TEMP_PREFIX = ".tv"
TEMP_SUFFIX = ".part"


@dataclass
class Verbatim:
    """An input file's bytes on their way to a result, unchanged."""
    source: BinaryIO

    def save(self, handle: BinaryIO, fmt: str, options: dict[str, Any]) -> None:
        self.source.seek(0)
        shutil.copyfileobj(self.source, handle, 1 << 20)


def copy_atomically(source: BinaryIO, target: Path, overwrite: bool) -> None:
    """`source` (an opened input, from its start) copied to `target` byte
    for byte, atomically as write_atomically writes."""
    write_atomically(Verbatim(source), target, "", overwrite)


def write_atomically(image: "object", target: Path, fmt: str, overwrite: bool,
                     options: dict[str, Any] | None = None) -> None:
    """Write to a temporary file beside `target`, then move it into place, so
    a reader never sees a half-written file and a failure leaves nothing.
    The temporary name is short, so that a long target name still fits the
    file system's limit. Raises FileError naming `target`, never the
    temporary file."""
    from PIL import Image

    assert isinstance(image, (Image.Image, DeepColour, Verbatim))
    options = dict(options or {})
    if fmt == "JPEG" and "quality" not in options:
        options["quality"] = JPEG_QUALITY
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise FileError(text.CANNOT_MAKE_FOLDER.format(folder=quote(target.parent), why=os_message(exc))) from None
    tmp: Path | None = None
    try:
        # Inside the try: an interrupt (a worker's SIGTERM raises) that
        # arrives once the file exists still removes it. The process ID in
        # the name lets the batch sweep what a killed worker left behind.
        try:
            fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f"{TEMP_PREFIX}{os.getpid()}-",
                                            suffix=TEMP_SUFFIX)
        except OSError as exc:
            raise FileError(text.CANNOT_WRITE_IN.format(folder=quote(target.parent), why=os_message(exc))) from None
        tmp = Path(tmp_name)
        with os.fdopen(fd, "wb") as handle:
            if isinstance(image, (DeepColour, Verbatim)):
                image.save(handle, fmt, options)
            else:
                image.save(handle, format=fmt, **options)
        try:
            mode = target.stat().st_mode & 0o7777
        except OSError:
            mode = 0o666 & ~_UMASK
        os.chmod(tmp, mode)
        if overwrite:
            os.replace(tmp, target)
        else:
            _place_without_clobber(tmp, target)
    except FileError:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        raise
    except OSError as exc:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        if exc.errno is None:  # Pillow's own (e.g. a mode the format cannot hold)
            raise FileError(text.CANNOT_WRITE.format(target=quote(target), why=exc)) from None
        raise FileError(text.CANNOT_WRITE.format(target=quote(target), why=os_message(exc))) from None
    except BaseException:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        raise


def _place_without_clobber(tmp: Path, target: Path) -> None:
    # A hard link fails if the target appeared meanwhile, which a plain
    # exists() check followed by a rename cannot promise.
    try:
        os.link(tmp, target)
    except FileExistsError:
        raise FileError(text.TARGET_EXISTS.format(target=quote(target)), option="overwrite") from None
    except OSError:
        if os.path.lexists(target):
            raise FileError(text.TARGET_EXISTS.format(target=quote(target)),
                            option="overwrite") from None
        os.replace(tmp, target)
        return
    tmp.unlink()


# --------------------------------------------------------------------------
# What killed writers leave behind.

_TEMP_NAME = re.compile(re.escape(TEMP_PREFIX) + r"(?P<pid>[0-9]+)-[a-z0-9_]{8}"
                        + re.escape(TEMP_SUFFIX) + r"\Z")


def temp_writer(name: str) -> int | None:
    """The process ID in the name of an atomic write's temporary file, None
    for any other name."""
    match = _TEMP_NAME.match(name)
    return None if match is None else int(match["pid"])


def sweep_writer(target: Path, pid: int | None) -> None:
    """Temporary files the killed writer `pid` may have left beside `target`
    (their names carry the writer's process ID, so no other writer's are
    touched)."""
    if pid is None:
        return
    pattern = os.path.join(glob.escape(str(target.parent)), f"{TEMP_PREFIX}{pid}-*{TEMP_SUFFIX}")
    for name in glob.glob(pattern):
        try:
            os.unlink(name)
        except OSError:
            pass


def filesystem_clock(folder: str | Path) -> int:
    """The idea of now (st_mtime_ns) of the filesystem holding `folder`,
    which may be a file server with its own clock: the mtime of a file made
    there (and removed)."""
    fd, name = tempfile.mkstemp(dir=folder, prefix=".tresvale-resize-clock-")
    try:
        return os.fstat(fd).st_mtime_ns
    finally:
        os.close(fd)
        os.unlink(name)


def _alive_here(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # EPERM: it exists, under another user
        return True
    return True


def remove_stale_temps(folders: set[Path]) -> int:
    """Remove the temporary results that killed writers left in `folders`.
    A killed writer's process ID means nothing on another machine of a
    cluster, so a temporary file goes only when nothing can still be
    writing it: its writer's ID is not a live process on this machine, and
    it was last changed before this call began (by the folder's own
    filesystem clock). One listing per folder; returns how many went."""
    removed = 0
    for folder in folders:
        try:
            started = filesystem_clock(folder)
            entries = os.scandir(folder)
        except OSError:
            continue
        with entries:
            for entry in entries:
                pid = temp_writer(entry.name)
                if pid is None or _alive_here(pid):
                    continue
                try:
                    if entry.stat(follow_symlinks=False).st_mtime_ns >= started:
                        continue
                    os.unlink(entry.path)
                    removed += 1
                except FileNotFoundError:
                    pass
    return removed
