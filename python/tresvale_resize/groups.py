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
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Sequence

from .errors import FileError
from .options import Settings, target_size
from .pipeline import Job, describe, process

__all__ = ["WRITTEN", "SKIPPED", "FAILED", "CANCELLED", "FileReport", "RunContext", "run_one",
           "run_group", "remove_stale_temps", "is_temp_of", "working_set", "throttled", "BUDGET"]

WRITTEN, SKIPPED, FAILED, CANCELLED = "written", "skipped", "failed", "cancelled"

# Results are written to a temporary file beside the target, named
# ".<target name>.<8 random characters>.part" (tempfile.mkstemp with that
# prefix and suffix), and moved into place. A process killed mid-write
# leaves such a file behind; a retried group removes the ones of its targets.
_TEMP_NAME = re.compile(r"\.(?P<name>.+)\.[a-z0-9_]{8}\.part\Z")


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


def working_set(job: Job, settings: Settings) -> int:
    """A generous estimate of the bytes one file needs while it is resized,
    from its header: per input sample the codes, the float32 image, the
    premultiplied copy and DPID's private copy; per output sample the
    float32 results and the float64 rounding. 0 if the header is unreadable
    (the resize then reports why)."""
    from PIL import Image

    try:
        with Image.open(job.source) as im:
            width, height = im.size
            bands = len(im.getbands())
    except Exception:
        return 0
    h, w = target_size(settings, height, width)
    return 16 * height * width * bands + 32 * h * w * max(bands, 3)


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
    if not settings.overwrite and job.target.exists():
        if retried and _written_by_this_run(job.target, ctx.since):
            return WRITTEN, ""
        if ctx.skip_existing:
            return SKIPPED, ""
    try:
        with BUDGET.reserve(working_set(job, settings) if capacity is not None else 0, capacity):
            process(job, settings)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # also the module's internal failure
        if (retried and isinstance(exc, FileError) and not settings.overwrite
                and _written_by_this_run(job.target, ctx.since)):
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
        remove_stale_temps(jobs)
    start = time.perf_counter()
    results: list[tuple[str, str]] = []
    for job in jobs:
        if cancelled():
            break
        results.append(run_one(job, ctx, retried, capacity))
    results.extend((CANCELLED, "") for _ in range(len(jobs) - len(results)))
    return results, time.perf_counter() - start


def is_temp_of(name: str, targets: set[str]) -> bool:
    """Whether the file `name` is a temporary result of one of `targets`."""
    match = _TEMP_NAME.match(name)
    return match is not None and match["name"] in targets


def remove_stale_temps(jobs: Sequence[Job]) -> int:
    """Remove the temporary results a killed process left for these jobs'
    targets: one listing per target folder. Returns how many went."""
    folders: dict[Path, set[str]] = {}
    for job in jobs:
        folders.setdefault(job.target.parent, set()).add(job.target.name)
    removed = 0
    for folder, names in folders.items():
        try:
            entries = os.scandir(folder)
        except OSError:
            continue
        with entries:
            for entry in entries:
                if is_temp_of(entry.name, names):
                    try:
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
