"""A group of files resized one after another in one process: the unit of
work that the cluster backend sends to a Dask worker, and the per-file rules
that the file API applies locally too.

Nothing here imports Dask. A group is told whether it is a retry (a worker
died while running an earlier attempt, or before its result was fetched) and
how to ask whether the run was cancelled; ``cluster`` supplies both.
"""

from __future__ import annotations

import math
import os
import re
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Sequence

from .budget import working_set
from .errors import FileError
from .ledger import CANCELLED, FAILED, SKIPPED, WRITTEN
from .formats import TEMP_PREFIX, TEMP_SUFFIX, output_path, probe
from .options import Settings
from .pipeline import Job, describe, process

__all__ = ["WRITTEN", "SKIPPED", "FAILED", "CANCELLED", "FileReport", "RunContext", "run_one",
           "run_group", "remove_stale_temps", "temp_writer", "filesystem_clock", "throttled",
           "BUDGET"]


# Results are written to a temporary file beside the target, named
# ".tv<writer's pid>-<8 random characters>.part", and moved into place. A
# process killed mid-write leaves such a file behind; a retried group removes
# the ones in its targets' folders that no live writer can still own.
_TEMP_NAME = re.compile(re.escape(TEMP_PREFIX) + r"(?P<pid>[0-9]+)-[a-z0-9_]{8}"
                        + re.escape(TEMP_SUFFIX) + r"\Z")


@dataclass(frozen=True)
class FileReport:
    """What became of one input file.

    ``status`` is ``"written"``, ``"skipped"`` (the output existed and the
    run was told to skip existing outputs), ``"failed"`` (``message`` says
    why) or ``"cancelled"`` (the run was interrupted before the file was
    done). ``target`` is None for an input that named no usable file.
    """
    source: Path
    target: Path | None
    status: str
    message: str = ""


@dataclass(frozen=True)
class RunContext:
    """What every group of one run shares.

    ``since``: the output filesystem's clock (st_mtime_ns) when the run
    started. A retried group counts an existing target at least that new as
    written by this run's earlier attempt. ``memory``: the budget in bytes
    for the files resized at once in one process, None for no budget.
    """
    settings: Settings
    skip_existing: bool = False
    since: int | None = None
    memory: int | None = None


# --------------------------------------------------------------------------
# The memory budget of one process.


class _Budget:
    """Bytes reserved by the files being resized in this process. A file
    waits while its estimate does not fit beside the others; a file larger
    than the whole budget runs alone."""

    def __init__(self) -> None:
        self._cond = threading.Condition()
        self._used = 0
        self._running = 0

    @contextmanager
    def reserve(self, nbytes: int, capacity: int | None) -> Iterator[None]:
        if capacity is None:
            yield
            return
        with self._cond:
            while self._running and self._used + nbytes > capacity:
                self._cond.wait()
            self._used += nbytes
            self._running += 1
        try:
            yield
        finally:
            with self._cond:
                self._used -= nbytes
                self._running -= 1
                self._cond.notify_all()


BUDGET = _Budget()


def _need(job: Job, settings: Settings) -> int:
    """The file's estimated working set (budget.working_set) from its
    header; 0 if the header is unreadable or refused (the resize then
    reports why)."""
    try:
        return working_set(probe(job.source, settings.max_pixels), settings)
    except Exception:
        return 0


# --------------------------------------------------------------------------
# One file, one group.


def _written_by_this_run(target: Path, since: int | None) -> bool:
    if since is None:
        return False
    try:
        return target.stat().st_mtime_ns >= since
    except OSError:
        return False


def run_one(job: Job, ctx: RunContext, retried: bool = False,
            capacity: int | None = None) -> tuple[str, str]:
    """Resize one file; (status, message). Interrupts propagate."""
    settings = ctx.settings
    target = output_path(job.target, settings.format)
    if not settings.overwrite and os.path.lexists(target):
        if retried and _written_by_this_run(target, ctx.since):
            return WRITTEN, ""
        if ctx.skip_existing:
            return SKIPPED, ""
    try:
        with BUDGET.reserve(_need(job, settings) if capacity is not None else 0, capacity):
            process(job, settings)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # also the module's internal failure
        if (retried and isinstance(exc, FileError) and not settings.overwrite
                and _written_by_this_run(target, ctx.since)):
            return WRITTEN, ""  # an attempt that had not stopped placed it meanwhile
        return FAILED, describe(exc)
    return WRITTEN, ""


def run_group(jobs: Sequence[Job], ctx: RunContext, *, retried: bool = False,
              cancelled: Callable[[], bool] = lambda: False,
              capacity: int | None = None) -> tuple[list[tuple[str, str]], float]:
    """Resize the group's files in order; ([(status, message)] aligned with
    `jobs`, seconds spent). Between files it asks `cancelled()`; once that is
    true the remaining files are reported cancelled."""
    if retried:
        remove_stale_temps(jobs, ctx.settings)
    start = time.perf_counter()
    results: list[tuple[str, str]] = []
    for job in jobs:
        if cancelled():
            break
        results.append(run_one(job, ctx, retried, capacity))
    results.extend((CANCELLED, "") for _ in range(len(jobs) - len(results)))
    return results, time.perf_counter() - start


def temp_writer(name: str) -> int | None:
    """The process ID in the name of an atomic write's temporary file, None
    for any other name."""
    match = _TEMP_NAME.match(name)
    return None if match is None else int(match["pid"])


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


def remove_stale_temps(jobs: Sequence[Job], settings: Settings | None = None) -> int:
    """Remove the temporary results that killed writers left in the folders
    of these jobs' targets. A killed writer's process ID means nothing on
    another machine of the cluster, so a temporary file goes only when
    nothing can still be writing it: its writer's ID is not a live process
    on this machine, and it was last changed before this call began (by
    the folder's own filesystem clock). One listing per folder; returns
    how many went."""
    fmt = settings.format if settings is not None else None
    folders = {output_path(job.target, fmt).parent for job in jobs}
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


def throttled(check: Callable[[], bool], interval: float) -> Callable[[], bool]:
    """`check`, asked at most once per `interval` seconds; once true, true."""
    state = {"last": -math.inf, "value": False}

    def ask() -> bool:
        now = time.monotonic()
        if not state["value"] and now - state["last"] >= interval:
            state["last"] = now
            state["value"] = bool(check())
        return bool(state["value"])

    return ask
