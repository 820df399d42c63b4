"""The file API: ``resize_files`` resizes files and folders as the command
line does, locally in a thread pool or, given a ``distributed.Client``, on
that Dask cluster, and returns what became of each file."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Sequence, Union

from . import messages as text
from .budget import Admission, default_budget
from .inputs import collect_jobs
from .ledger import FAILED
from .memory import available_memory
from .options import JOBS_MAX, check_bool, check_int, check_options, make_settings
from .pipeline import Job
from .runner import RunContext, run_file

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["resize_files", "FileReport"]

PathLike = Union[str, "os.PathLike[str]"]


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


def resize_files(sources: PathLike | Sequence[PathLike], out_dir: PathLike,
                 client: "Client | None" = None, *, skip_existing: bool = False, jobs: int = 0,
                 memory: int | None = None, progress: bool = False,
                 **options: Any) -> list[FileReport]:
    """Resize image files, and the images in folders (recursively), into
    `out_dir`, with the command line's options and rules.

    `options` are those of ``resize_file`` (``size`` as a (width, height)
    box, an int or a string such as "800x600>", ``scale``, ``width``,
    ``height``, ``method``, ``lam``, ``format``, ``overwrite``, ...), checked
    the same way. With `client` (a ``distributed.Client``) the files are
    read and written by that cluster's workers, which must see the same
    paths; without one they are resized in this process by `jobs` threads
    (0: one per CPU), each file by the same per-file rules as on a worker.
    `memory` bounds the bytes of the files resized at once in one process
    (on a cluster, per worker, by default 60% of the worker's memory limit;
    here by default the command line's budget, a fifth of the available
    memory). `skip_existing` reports an existing output as skipped rather
    than failed.

    Returns one FileReport per input file, in the order the files were
    found, after the reports of inputs that named no usable file.
    """
    check_options("resize_files", options)
    settings = make_settings(**options)
    skip_existing = check_bool("skip_existing", skip_existing)
    progress = check_bool("progress", progress)
    jobs = check_int("jobs", jobs, 0, JOBS_MAX)
    if memory is not None:
        memory = check_int("memory", memory, 1)
    if skip_existing and settings.overwrite:
        raise ValueError(text.SKIP_AND_OVERWRITE)
    if client is not None and not callable(getattr(client, "submit", None)):
        raise TypeError(text.CLIENT_KIND.format(type=type(client).__name__))
    if client is not None and jobs:
        raise ValueError(text.JOBS_WITH_CLIENT)
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    elif not isinstance(sources, Sequence) or isinstance(sources, bytes):
        raise TypeError(text.SOURCES_KIND.format(type=type(sources).__name__))
    for source in sources:
        if not isinstance(source, (str, os.PathLike)):
            raise TypeError(text.SOURCES_ITEMS.format(type=type(source).__name__))
    if not isinstance(out_dir, (str, os.PathLike)):
        raise TypeError(text.MUST_BE_PATH.format(name="out_dir", type=type(out_dir).__name__))
    problems: list[FileReport] = []

    def report(path: str, message: str) -> None:
        problems.append(FileReport(Path(path), None, FAILED, message))

    out = Path(out_dir)
    planned = collect_jobs([os.fspath(s) for s in sources], out, report, settings.format).jobs
    results: list[tuple[str, str]] = [("", "")] * len(planned)

    def on_file(index: int, status: str, message: str) -> None:
        results[index] = (status, message)

    if client is not None:
        from .cluster import run_groups

        run_groups(client, planned, settings, out, on_file=on_file, skip_existing=skip_existing,
                   memory=memory, progress=progress)
    else:
        _run_here(planned, RunContext(settings, skip_existing, None, memory), jobs, progress,
                  on_file)
    return problems + [FileReport(job.source, job.target, status, message)
                       for job, (status, message) in zip(planned, results)]


def _run_here(planned: list[Job], ctx: RunContext, jobs: int, progress: bool,
              on_file: Callable[[int, str, str], None]) -> None:
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    available = available_memory()
    admission = Admission(default_budget(available, ctx.memory))
    pool = ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 1)
    try:
        with tqdm(total=len(planned), unit="file", disable=not progress) as bar:
            futures = {pool.submit(run_file, job, ctx, admission=admission, available=available): index
                       for index, job in enumerate(planned)}
            for future in as_completed(futures):
                status, message = future.result()
                on_file(futures[future], status, message)
                bar.update(1)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
