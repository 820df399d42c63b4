"""The tresvale-resize command line."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import Callable, Sequence

from .batch import collect_jobs, run_batch
from .demo import run_demo
from .options import Settings, build_parser

__all__ = ["main"]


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

    if args.scheduler is not None and args.jobs:
        parser.error("--jobs does not apply with --scheduler: the workers' threads run the batch")

    lock = threading.Lock()
    failures = 0

    def report(path: str, message: str) -> None:
        nonlocal failures
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        with lock:
            failures += 1
            tqdm.write(f"tresvale-resize: {path}: {message}", file=sys.stderr)

    settings = Settings(args.method, args.size, args.scale, args.lam, args.overwrite)
    progress = not args.no_progress and sys.stderr.isatty()
    if args.scheduler is not None:
        return _on_cluster(args, settings, progress, report, lambda: failures)
    started = time.monotonic()
    jobs = collect_jobs(args.inputs, args.out, report)
    skipped = 0
    if args.skip_existing:
        kept = [job for job in jobs if not job.target.exists()]
        skipped, jobs = len(jobs) - len(kept), kept
    workers = args.jobs or os.cpu_count() or 1
    before = failures
    run_batch(jobs, settings, workers, progress, report)
    _summary(len(jobs) - (failures - before), skipped, failures, time.monotonic() - started)
    return 1 if failures else 0


def _summary(written: int, skipped: int, failed: int, seconds: float) -> None:
    print(f"tresvale-resize: {written} written, {skipped} skipped, {failed} failed, "
          f"{seconds:.1f} s", file=sys.stderr)


def _on_cluster(args: argparse.Namespace, settings: Settings, progress: bool,
                report: Callable[[str, str], None], failures: Callable[[], int]) -> int:
    from .cluster import ClusterUnavailable, Tally, Terminated, batch_on_cluster, connect, \
        terminate_as_exception

    try:
        client = connect(args.scheduler)
    except ClusterUnavailable as exc:
        print(f"tresvale-resize: {exc}", file=sys.stderr)
        return 2
    started = time.monotonic()
    tally = Tally()
    with client:
        try:
            with terminate_as_exception():
                jobs = collect_jobs(args.inputs, args.out, report)
                batch_on_cluster(client, jobs, settings, args.out, tally, report,
                                 skip_existing=args.skip_existing, progress=progress)
        except (KeyboardInterrupt, Terminated) as exc:
            print(f"tresvale-resize: interrupted: {tally.written} written, "
                  f"{tally.cancelled + tally.failed} not written", file=sys.stderr)
            return 143 if isinstance(exc, Terminated) else 130
    _summary(tally.written, tally.skipped, failures(), time.monotonic() - started)
    return 1 if failures() else 0
