"""The file API: ``resize_files`` resizes files and folders as the command
line does, locally in a thread pool or, given a ``distributed.Client``, on
that Dask cluster, and returns what became of each file."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Sequence, Union

from .groups import FAILED, FileReport, RunContext, run_one
from .inputs import collect_jobs
from .options import make_settings
from .pipeline import Job

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["resize_files", "FileReport"]

PathLike = Union[str, "os.PathLike[str]"]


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
    settings = make_settings(**options)
    if skip_existing and settings.overwrite:
        raise ValueError("skip_existing and overwrite exclude each other")
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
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
        from .budget import available_memory, default_budget

        capacity = memory if memory is not None else default_budget(available_memory())
        _run_here(planned, RunContext(settings, skip_existing, None, capacity), jobs, progress,
                  on_file)
    return problems + [FileReport(job.source, job.target, status, message)
                       for job, (status, message) in zip(planned, results)]


def _run_here(planned: list[Job], ctx: RunContext, jobs: int, progress: bool,
              on_file: Callable[[int, str, str], None]) -> None:
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    pool = ThreadPoolExecutor(max_workers=jobs or os.cpu_count() or 1)
    try:
        with tqdm(total=len(planned), unit="file", disable=not progress) as bar:
            futures = {pool.submit(run_one, job, ctx, False, ctx.memory): index
                       for index, job in enumerate(planned)}
            for future in as_completed(futures):
                status, message = future.result()
                on_file(futures[future], status, message)
                bar.update(1)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
