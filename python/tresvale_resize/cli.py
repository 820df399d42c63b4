"""The tresvale-resize command line."""

from __future__ import annotations

import os
import signal
import stat
import sys
import threading
import time
from typing import Sequence

from .batch import run_batch
from .demo import run_demo
from .formats import escape, os_message, quote, silence_warnings
from .inputs import collect_jobs
from .options import build_parser, settings_from_args, worker_count
from .signals import exit_status

__all__ = ["main", "console"]


def _write(line: str) -> None:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        tqdm.write(line, file=sys.stderr)
    except ImportError:  # pragma: no cover - tqdm is a dependency
        print(line, file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.demo is not None:
        if args.inputs:
            parser.error("--demo takes no input paths")
        return run_demo(args.demo, args.overwrite)
    if not args.inputs:
        parser.error("give at least one image file or folder (or --demo DIR)")
    if args.out is None:
        parser.error("--out DIR is required")
    try:
        settings = settings_from_args(args)
    except (ValueError, TypeError) as exc:
        parser.error(str(exc))
    try:
        out_mode = os.stat(args.out).st_mode
    except FileNotFoundError:
        out_mode = None
    except OSError as exc:
        parser.error(f"--out {quote(args.out)}: {os_message(exc)}")
    if out_mode is not None and not stat.S_ISDIR(out_mode):
        parser.error(f"--out {quote(args.out)} exists and is not a folder")

    silence_warnings()
    started = time.monotonic()
    lock = threading.Lock()
    failures = 0

    def report(path: str, message: str) -> None:
        nonlocal failures
        with lock:
            failures += 1
            _write(f"tresvale-resize: {quote(path)}: {escape(' '.join(message.splitlines()))}")

    collected = collect_jobs(args.inputs, args.out, report, settings.format)
    jobs = collected.jobs
    if not jobs and not failures:
        _write(f"tresvale-resize: nothing to do: no images found ({collected.skipped} "
               f"{'file' if collected.skipped == 1 else 'files'} skipped)")
        return 0
    refused = failures
    if jobs:
        progress = not args.no_progress and sys.stderr.isatty()
        workers = worker_count(args.jobs or _usable_cpus(), len(jobs))
        try:
            outcome = run_batch(jobs, settings, workers, progress, report, args.memory)
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception as exc:  # the batch itself could not run (processes, pipes)
            _write(f"tresvale-resize: the batch stopped: {escape(' '.join(str(exc).splitlines()))}")
            return 1
        if outcome.signum is not None:
            files = "file" if outcome.written == 1 else "files"
            _write(f"tresvale-resize: interrupted: {outcome.written} {files} written, "
                   f"{outcome.not_done + outcome.failed} not")
            return exit_status(outcome.signum)
    written = len(jobs) - (failures - refused)
    _write(f"tresvale-resize: {written} written, {collected.skipped} skipped, {failures} failed "
           f"in {time.monotonic() - started:.1f} s")
    return 1 if failures else 0


def _usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def console() -> int:
    """The console script: main(), and a Ctrl-C outside the batch (while
    starting, or while reading the folders) ends it quietly with 130."""
    try:
        return main()
    except KeyboardInterrupt:
        print("tresvale-resize: interrupted", file=sys.stderr)
        return exit_status(signal.SIGINT)
