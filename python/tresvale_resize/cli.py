"""The tresvale-resize command line."""

from __future__ import annotations

import os
import signal
import sys
import threading
from typing import Sequence

from .batch import collect_jobs, run_batch
from .demo import run_demo
from .options import Settings, build_parser
from .signals import exit_status

__all__ = ["main", "console"]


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
    if args.size is None and args.scale is None:
        parser.error("give --size HxW or --scale F")
    if args.jobs < 0:
        parser.error("--jobs must be 0 (automatic) or more")

    lock = threading.Lock()
    failures = 0

    def report(path: str, message: str) -> None:
        nonlocal failures
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        with lock:
            failures += 1
            tqdm.write(f"tresvale-resize: {path}: {message}", file=sys.stderr)

    settings = Settings(args.method, args.size, args.scale, args.lam, args.overwrite)
    jobs = collect_jobs(args.inputs, args.out, report)
    workers = args.jobs or _usable_cpus()
    progress = not args.no_progress and sys.stderr.isatty()
    outcome = run_batch(jobs, settings, workers, progress, report, args.memory)
    if outcome.signum is not None:
        files = "file" if outcome.written == 1 else "files"
        print(f"tresvale-resize: interrupted: {outcome.written} {files} written, "
              f"{outcome.not_done + outcome.failed} not", file=sys.stderr)
        return exit_status(outcome.signum)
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
