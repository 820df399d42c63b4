"""The per-file runner: the rules every file of a batch goes through, in
whatever engine it runs (a worker process of the local batch, a
`resize_files` thread, a group of files on a Dask worker):

1. an output that exists is skipped (`skip_existing`), counted as written
   when a retried attempt of this run placed it, or else the file fails;
2. with an admission, the file waits until its estimated working set fits
   the memory budget (a file that needs more than is available fails);
   on a cluster a file that needs more than the budget is first offered to
   `spread`, which resizes it in pieces across the workers if it can;
3. the file is resized and written; any failure becomes its one line.

Interrupts (KeyboardInterrupt, the batch's Interrupted) propagate."""

from __future__ import annotations

import os
import time
from contextlib import nullcontext
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional, Sequence

from .budget import Admission, estimate
from .errors import FileError, describe
from .formats import output_path
from .ledger import CANCELLED, FAILED, SKIPPED, WRITTEN
from .memory import available_memory
from .messages import EXISTS
from .options import Settings
from .pipeline import Job, process
from .signals import Interrupted
from .writing import remove_stale_temps

__all__ = ["RunContext", "Spread", "settle_existing", "run_file", "run_group"]

# Resizes a file in pieces across a cluster; False when it cannot.
Spread = Optional[Callable[[Job, Settings], bool]]


@dataclass(frozen=True)
class RunContext:
    """What every file of one run shares.

    ``since``: the output filesystem's clock (st_mtime_ns) when the run
    started. A retried attempt counts an existing target at least that new
    as written by this run's earlier attempt. ``memory``: the memory
    budget in bytes given by the user, None for the default.
    """
    settings: Settings
    skip_existing: bool = False
    since: int | None = None
    memory: int | None = None


def written_by_this_run(target: Path, since: int | None) -> bool:
    if since is None:
        return False
    try:
        return target.stat().st_mtime_ns >= since
    except OSError:
        return False


def settle_existing(job: Job, ctx: RunContext, retried: bool = False) -> tuple[str, str] | None:
    """The state of a job whose output exists and is not to be replaced
    (rule 1), without resizing anything; None when the job is to run."""
    settings = ctx.settings
    target = output_path(job.target, settings.format)
    if settings.overwrite or settings.in_place or not os.path.lexists(target):
        return None  # in place, process() replaces the file itself only
    if retried and written_by_this_run(target, ctx.since):
        return WRITTEN, ""
    if ctx.skip_existing:
        return SKIPPED, EXISTS
    return None  # process() says it exists


def run_file(job: Job, ctx: RunContext, *, retried: bool = False,
             admission: Admission | None = None, available: int | None = None,
             spread: Spread = None) -> tuple[str, str]:
    """Resize one file by the rules above; (state, message)."""
    settled = settle_existing(job, ctx, retried)
    if settled is not None:
        return settled
    settings = ctx.settings
    need: int | None = None
    why = ""
    spreading = False
    if admission is not None:
        need, why = estimate(job.source, settings,
                             available_memory() if available is None else available)
        budget = admission.budget
        if spread is not None and budget is not None and (need is None or need > budget):
            whole, _ = estimate(job.source, settings, 1 << 62)
            spreading = whole is not None and whole > budget
        if need is None and not spreading:
            return FAILED, why
    try:
        if spreading and spread is not None and spread(job, settings):
            return WRITTEN, ""
        reserve = nullcontext()
        if admission is not None:
            if need is None:
                return FAILED, why  # not in pieces, and the whole does not fit
            reserve = admission.reserve(need)  # type: ignore[assignment]
        with reserve:
            process(job, settings)
    except (KeyboardInterrupt, SystemExit, Interrupted):
        raise
    except BaseException as exc:  # also the module's internal failure
        target = output_path(job.target, settings.format)
        if (retried and isinstance(exc, FileError) and not settings.overwrite
                and written_by_this_run(target, ctx.since)):
            return WRITTEN, ""  # an attempt that had not stopped placed it meanwhile
        return FAILED, describe(exc, settings.command_line)
    return WRITTEN, ""


def run_group(jobs: Sequence[Job], ctx: RunContext, *, retried: bool = False,
              cancelled: Callable[[], bool] = lambda: False,
              admission: Admission | None = None,
              spread: Spread = None) -> tuple[list[tuple[str, str]], float]:
    """Resize a group's files in order, in this process (the unit of work a
    Dask worker runs); ([(state, message)] aligned with `jobs`, seconds
    spent). A retried group first removes the temporary files that killed
    writers left in its targets' folders. Between files it asks
    `cancelled()`; once that is true the remaining files are cancelled."""
    if retried:
        remove_stale_temps({output_path(job.target, ctx.settings.format).parent for job in jobs})
    start = time.perf_counter()
    results: list[tuple[str, str]] = []
    available = available_memory() if admission is not None else None
    for job in jobs:
        if cancelled():
            break
        results.append(run_file(job, ctx, retried=retried, admission=admission,
                                available=available, spread=spread))
    results.extend((CANCELLED, "") for _ in range(len(jobs) - len(results)))
    return results, time.perf_counter() - start
