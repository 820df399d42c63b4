"""The tresvale-resize command line."""

from __future__ import annotations

import argparse
import os
import signal
import stat
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Sequence

from .batch import run_batch
from .demo import run_demo
from .formats import escape, os_message, quote, silence_warnings
from .inputs import collect_jobs
from .naming import STREAM, is_pattern, is_stream, one_line_existing
from .options import Settings, build_parser, settings_from_args, worker_count
from .pipeline import Job
from .signals import Terminated, exit_status, terminate_as_exception

__all__ = ["main", "console"]


def _write(line: str) -> None:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        tqdm.write(line, file=sys.stderr)
    except ImportError:  # pragma: no cover - tqdm is a dependency
        print(line, file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    # Paths may come anywhere among the options, as in vipsthumbnail and
    # ImageMagick.
    args = parser.parse_intermixed_args(argv)
    if args.demo is not None:
        if args.inputs:
            parser.error("--demo takes no input paths")
        return run_demo(args.demo, args.overwrite)
    if not args.inputs:
        parser.error("give at least one image file or folder (or --demo DIR)")
    if args.out is None:
        parser.error("--out DIR is required")
    if args.scheduler is not None and args.jobs:
        parser.error("--jobs does not apply with --scheduler: the workers' threads run the batch")
    try:
        settings = settings_from_args(args)
    except (ValueError, TypeError) as exc:
        parser.error(str(exc))
    streamed = is_stream(args.out) or STREAM in args.inputs
    if streamed:
        if len(args.inputs) != 1:
            parser.error("standard input and standard output take one image: give one input")
        if args.scheduler is not None:
            parser.error("--scheduler does not apply to standard input or output")
        if os.path.isdir(args.inputs[0]):
            parser.error("standard output takes one image file, not a folder")
    if not is_stream(args.out) and not is_pattern(args.out):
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

    def report(path: str, message: str, count: int = 1) -> None:
        nonlocal failures
        with lock:
            failures += count
            _write(f"tresvale-resize: {quote(path)}: {escape(' '.join(message.splitlines()))}")

    if streamed:
        return _one_stream(args.inputs[0], args.out, settings, report, started)
    progress = not args.no_progress and sys.stderr.isatty()
    if args.scheduler is not None:
        return _on_cluster(args, settings, progress, report, lambda: failures, started)
    collected = collect_jobs(args.inputs, args.out, report, settings.format)
    if not collected.jobs and not failures:
        _nothing_to_do(collected.skipped)
        return 0
    jobs, skipped = collected.jobs, collected.skipped
    if args.skip_existing:
        jobs = [job for job in jobs if not os.path.lexists(job.target)]
        skipped += len(collected.jobs) - len(jobs)
    elif not args.overwrite:
        jobs = _existing_in_one_line(jobs, report)
    refused = failures
    if jobs:
        workers = worker_count(args.jobs or _usable_cpus(), len(jobs))
        try:
            outcome = run_batch(jobs, settings, workers, progress, report, args.memory)
        except (KeyboardInterrupt, SystemExit):
            raise
        except Exception as exc:  # the batch itself could not run (processes, pipes)
            _write(f"tresvale-resize: the batch stopped: {escape(' '.join(str(exc).splitlines()))}")
            return 1
        if outcome.signum is not None:
            _interrupted(outcome.written, outcome.not_done + outcome.failed)
            return exit_status(outcome.signum)
    _summary(len(jobs) - (failures - refused), skipped, failures, time.monotonic() - started)
    return 1 if failures else 0


def _existing_in_one_line(jobs: list[Job], report: Callable[..., None]) -> list[Job]:
    """The jobs whose results do not exist yet. Results that exist already
    (a batch run again) are one failure each, said in one line when there
    are several."""
    existing = [job for job in jobs if os.path.lexists(job.target)]
    if len(existing) < 2:
        return jobs
    report(str(existing[0].target), one_line_existing(len(existing)), len(existing))
    done = {id(job) for job in existing}
    return [job for job in jobs if id(job) not in done]


def _one_stream(source: str, out: Path, settings: Settings,
                report: Callable[[str, str], None], started: float) -> int:
    from .pipeline import describe
    from .streams import STDIN_NAME, resize_stream

    try:
        resize_stream(source, out, settings)
    except (KeyboardInterrupt, SystemExit):
        raise
    except Exception as exc:
        report(STDIN_NAME if source == STREAM else source, describe(exc))
        _summary(0, 0, 1, time.monotonic() - started)
        return 1
    _summary(1, 0, 0, time.monotonic() - started)
    return 0


def _nothing_to_do(skipped: int) -> None:
    _write(f"tresvale-resize: nothing to do: no images found ({skipped} "
           f"{'file' if skipped == 1 else 'files'} skipped)")


def _summary(written: int, skipped: int, failed: int, seconds: float) -> None:
    _write(f"tresvale-resize: {written} written, {skipped} skipped, {failed} failed in {seconds:.1f} s")


def _interrupted(written: int, not_written: int) -> None:
    files = "file" if written == 1 else "files"
    _write(f"tresvale-resize: interrupted: {written} {files} written, {not_written} not")


def _on_cluster(args: argparse.Namespace, settings: Settings, progress: bool,
                report: Callable[[str, str], None], failures: Callable[[], int],
                started: float) -> int:
    """The batch on the Dask cluster at --scheduler: the same report lines,
    summary, interruption line and exit statuses as a local run."""
    from .cluster import ClusterUnavailable, Tally, batch_on_cluster, connect

    try:
        client = connect(args.scheduler)
    except ClusterUnavailable as exc:
        _write(f"tresvale-resize: {escape(' '.join(str(exc).splitlines()))}")
        return 2
    tally = Tally()
    with client:
        try:
            with terminate_as_exception():
                collected = collect_jobs(args.inputs, args.out, report, settings.format)
                if not collected.jobs and not failures():
                    _nothing_to_do(collected.skipped)
                    return 0
                batch_on_cluster(client, collected.jobs, settings, args.out, tally, report,
                                 skip_existing=args.skip_existing, memory=args.memory,
                                 progress=progress)
        except (KeyboardInterrupt, Terminated) as exc:
            _interrupted(tally.written, tally.cancelled + tally.failed)
            return exit_status(exc.signum if isinstance(exc, Terminated) else signal.SIGINT)
    _summary(tally.written, collected.skipped + tally.skipped, failures(),
             time.monotonic() - started)
    return 1 if failures() else 0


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
