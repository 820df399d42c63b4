"""The jobs for the paths given on the command line: files map to
out_dir/name, a folder's images (found recursively) keep their path relative
to the folder; or, when out_dir is a name pattern (naming), each result is
named by the pattern. Results are named for the output format."""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Sequence

from .formats import EXTENSIONS, output_path
from .messages import (FOLDER_UNREADABLE, IS_AN_INPUT, NO_SUCH_PATH, REPLACES_ITSELF, SAME_OUTPUT,
                       os_message, quote)
from .naming import is_pattern, pattern_target
from .pipeline import Job

__all__ = ["Collected", "collect_jobs"]


@dataclass
class Collected:
    jobs: list[Job] = field(default_factory=list)
    skipped: int = 0          # files in folders that are not images, and symlinked folders
    failed: int = 0           # given paths and files refused before any work


def collect_jobs(inputs: Sequence[str], out_dir: Path | None, report: Callable[[str, str], None],
                 fmt: str | None = None) -> Collected:
    """`report(path, message)` is called for every path refused here. With
    no `out_dir` each result goes beside its input (in place): an input
    whose result keeps its name is replaced by it, the one output that may
    name an input. Symlinked
    files are followed; symlinked folders inside a folder are skipped (they
    may loop or lead outside it). Under a name pattern, an earlier run's
    results found in a folder are not inputs (files named as inputs are)."""
    found = Collected()
    pattern = out_dir if is_pattern(out_dir) else None

    def target(source: Path, relative: Path) -> Path:
        if pattern is not None:
            return output_path(pattern_target(pattern, source), fmt)
        return _target(source, relative, out_dir, fmt)

    def refuse(path: object, message: str) -> None:
        found.failed += 1
        report(str(path), message)

    jobs: list[Job] = []
    named: set[str] = set()  # files given by name, rather than found in a folder
    for item in inputs:
        path = Path(item)
        try:
            info = os.stat(path)
        except OSError as exc:
            refuse(item, NO_SUCH_PATH if isinstance(exc, FileNotFoundError)
                   else os_message(exc))
            continue
        if stat.S_ISDIR(info.st_mode):
            for source, is_image in _walk(path, None if pattern else out_dir, found, refuse):
                if is_image:
                    jobs.append(Job(source, target(source, source.relative_to(path))))
        else:
            # A given file of any kind is tried; the pipeline says what is wrong.
            jobs.append(Job(path, target(path, Path(path.name))))
            named.add(os.path.realpath(path))
    if pattern is not None:
        made_from = {os.path.realpath(job.target): os.path.realpath(job.source) for job in jobs}
        kept = []
        for job in jobs:
            real = os.path.realpath(job.source)
            if real in named or made_from.get(real, real) == real:
                kept.append(job)
        found.skipped += len(jobs) - len(kept)
        jobs = kept
    # No output may replace an input of the batch: not by name, not through
    # a symbolic link, not as another name (hard link) of the same file.
    given: dict[str, Path] = {}
    identities: dict[tuple[int, int], Path] = {}
    for job in jobs:
        given.setdefault(os.path.realpath(job.source), job.source)
        identity = _identity(job.source)
        if identity is not None:
            identities.setdefault(identity, job.source)
    seen: dict[str, Path] = {}
    for job in jobs:
        key = os.path.realpath(job.target)  # never raises, even for a symlink loop
        identity = _identity(job.target)
        replaced = given.get(key) or (identities.get(identity) if identity is not None else None)
        if replaced is not None and not (out_dir is None and replaced == job.source):
            refuse(job.source, REPLACES_ITSELF if replaced == job.source
                   else IS_AN_INPUT.format(target=quote(job.target), source=quote(replaced)))
            continue
        if key in seen:
            refuse(job.source, SAME_OUTPUT.format(other=quote(seen[key])))
            continue
        seen[key] = job.source
        found.jobs.append(job)
    return found


def _target(source: Path, relative: Path, out_dir: Path | None, fmt: str | None) -> Path:
    if out_dir is None:  # in place: beside the file itself, not beside a link to it
        return output_path(Path(os.path.realpath(source)), fmt)
    return output_path(out_dir / relative, fmt)


def _identity(path: Path) -> tuple[int, int] | None:
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino


def _walk(folder: Path, skip: Path | None, counter: Collected,
          refuse: Callable[[object, str], None]) -> Iterator[tuple[Path, bool]]:
    # The output folder may sit inside an input folder; its earlier results
    # are not inputs.
    skip_real = os.path.realpath(skip) if skip is not None else None

    def unreadable(error: OSError) -> None:
        refuse(error.filename, FOLDER_UNREADABLE.format(why=os_message(error)))

    for root, dirs, files in os.walk(folder, onerror=unreadable):
        kept = []
        for d in sorted(dirs):
            full = os.path.join(root, d)
            if os.path.islink(full):
                counter.skipped += 1
            elif os.path.realpath(full) != skip_real:
                kept.append(d)
        dirs[:] = kept
        for name in sorted(files):
            image = Path(name).suffix.lower() in EXTENSIONS and not name.startswith(".")
            if not image:
                counter.skipped += 1
            yield Path(root) / name, image
