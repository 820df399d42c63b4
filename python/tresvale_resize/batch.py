"""Many files: the jobs for the given files and folders, and running them in
a thread pool with a progress bar. The resizers release the interpreter
lock, so the threads really run in parallel."""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import Callable, Iterator, Sequence

from .formats import EXTENSIONS
from .options import Settings
from .pipeline import Job, describe, process

__all__ = ["collect_jobs", "run_batch"]


def collect_jobs(inputs: Sequence[str], out_dir: Path,
                 report: Callable[[str, str], None]) -> list[Job]:
    """Files map to out_dir/name; a folder's images (found recursively) keep
    their path relative to the folder."""
    jobs: list[Job] = []
    for item in inputs:
        path = Path(item)
        if path.is_dir():
            for source in _walk(path, skip=out_dir):
                jobs.append(Job(source, out_dir / source.relative_to(path)))
        elif path.exists():
            jobs.append(Job(path, out_dir / path.name))
        else:
            report(item, "no such file or folder")
    seen: dict[Path, Path] = {}
    unique: list[Job] = []
    for job in jobs:
        key = job.target.resolve()
        if key in seen:
            report(str(job.source), f"would write the same output as {seen[key]}")
            continue
        seen[key] = job.source
        unique.append(job)
    return unique


def _walk(folder: Path, skip: Path) -> Iterator[Path]:
    # The output folder may sit inside an input folder; its earlier results
    # are not inputs.
    skip_real = os.path.realpath(skip)
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) != skip_real)
        for name in sorted(files):
            if Path(name).suffix.lower() in EXTENSIONS and not name.startswith("."):
                yield Path(root) / name


def run_batch(jobs: list[Job], settings: Settings, workers: int, progress: bool,
              report: Callable[[str, str], None]) -> None:
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    with ThreadPoolExecutor(max_workers=workers) as pool, \
            tqdm(total=len(jobs), unit="file", disable=not progress) as bar:
        futures = {pool.submit(process, job, settings): job for job in jobs}
        for future in as_completed(futures):
            job = futures[future]
            try:
                future.result()
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as exc:  # also the module's internal failure
                report(str(job.source), describe(exc))
            bar.update(1)
