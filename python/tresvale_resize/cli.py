"""The tresvale-resize command line: arguments, the batch's ledger, and the
lines it prints (texts in ``messages``)."""

from __future__ import annotations

import argparse
import os
import stat
import sys
import time
from dataclasses import replace
from pathlib import Path
from typing import Sequence

from . import messages
from .batch import run_batch
from .decoders import silence_warnings
from .demo import run_demo
from .inputs import collect_jobs
from .ledger import CANCELLED, FAILED, SKIPPED, WRITTEN, Entry, Ledger
from .errors import FileError, describe
from .messages import (emit, file_line, interrupted_line, nothing_to_do_line, os_message, quote,
                       stopped_line, summary_line)
from .naming import STREAM, is_pattern, is_stream
from .options import (Settings, build_parser, check_scheduler, settings_from_args, spare_threads,
                      worker_count)
from .pipeline import Job
from .runner import RunContext
from .signals import Terminated, Watch, exit_status

__all__ = ["main", "Run"]


class Run:
    """One command line's batch: its ledger, and whether the interruption
    line has been printed."""

    def __init__(self) -> None:
        self.ledger = Ledger(self._show)
        self.started = False        # the batch had started (files were being resized)
        self.announced = False      # the interruption line is out
        self.skipped_files = 0      # files in folders that are not images
        self.began = time.monotonic()
        self.hushed = False         # failures recorded now are said in one line elsewhere

    def _show(self, entry: Entry) -> None:
        if entry.state == FAILED and not self.hushed:
            emit(file_line(entry.source, entry.message))

    def not_written(self) -> int:
        return self.ledger.count(FAILED) + self.ledger.count(CANCELLED)

    def interrupted(self, signum: int) -> int:
        if self.started and not self.announced:
            self.ledger.cancel_open()
            emit(interrupted_line(self.ledger.count(WRITTEN), self.not_written()))
        self.announced = True
        return exit_status(signum)

    def summary(self) -> int:
        emit(summary_line(self.ledger.count(WRITTEN), self.skipped_files + self.ledger.count(SKIPPED),
                          self.ledger.count(FAILED), time.monotonic() - self.began))
        return 1 if self.ledger.count(FAILED) else 0


def main(argv: Sequence[str] | None = None, watch: Watch | None = None) -> int:
    run = Run()
    if watch is not None:
        watch.run = run
    parser = build_parser()
    # Paths may come anywhere among the options, as in vipsthumbnail and
    # ImageMagick.
    args = parser.parse_intermixed_args(argv)
    if args.demo is not None:
        if args.inputs:
            parser.error(messages.DEMO_TAKES_NO_INPUTS)
        return run_demo(args.demo, args.overwrite)
    if not args.inputs:
        parser.error(messages.NO_INPUTS)
    if args.in_place and args.out is not None:
        parser.error(messages.IN_PLACE_AND_OUT)
    if args.in_place and args.skip_existing:
        parser.error(messages.IN_PLACE_AND_SKIP)
    if args.out is None and not args.in_place:
        parser.error(messages.NEEDS_OUT)
    if args.scheduler is not None and args.jobs:
        parser.error(messages.JOBS_WITH_SCHEDULER)
    if args.scheduler is not None:
        try:
            check_scheduler(args.scheduler)
        except ValueError as exc:
            parser.error(messages.SCHEDULER_ADDRESS.format(why=exc))
    try:
        settings = settings_from_args(args)
    except (ValueError, TypeError) as exc:
        parser.error(str(exc))
    streamed = is_stream(args.out) or STREAM in args.inputs
    if streamed:
        if len(args.inputs) != 1:
            parser.error(messages.STREAM_TAKES_ONE)
        if args.scheduler is not None:
            parser.error(messages.STREAM_NO_SCHEDULER)
        if args.in_place:
            parser.error(messages.IN_PLACE_AND_OUT)
        if is_stream(args.out) and os.path.isdir(args.inputs[0]):
            parser.error(messages.STDOUT_NOT_A_FOLDER)
    if args.out is not None and not is_stream(args.out) and not is_pattern(args.out):
        try:
            out_mode = os.stat(args.out).st_mode
        except FileNotFoundError:
            out_mode = None
        except OSError as exc:
            parser.error(messages.OUT_UNREADABLE.format(folder=quote(args.out), why=os_message(exc)))
        if out_mode is not None and not stat.S_ISDIR(out_mode):
            parser.error(messages.OUT_NOT_A_FOLDER.format(folder=quote(args.out)))

    silence_warnings()
    if streamed:
        return _one_stream(run, args.inputs[0], args.out, settings, args.skip_existing)
    progress = not args.no_progress and sys.stderr is not None and sys.stderr.isatty()
    ledger = run.ledger
    client = None
    try:
        collected = collect_jobs(args.inputs, args.out, ledger.refuse, settings.format)
        run.skipped_files = collected.skipped
        work = [(ledger.open(job.source, job.target), job) for job in collected.jobs]
        if not len(ledger):
            emit(nothing_to_do_line(collected.skipped))
            return 0
        if args.scheduler is None and not (args.overwrite or args.skip_existing or args.in_place):
            work = _existing_in_one_line(run, work)
        if args.scheduler is not None and work:
            from .cluster import ClusterUnavailable, connect, run_groups

            run.started = True  # from here an interrupt, while connecting too, is reported
            try:
                client = connect(args.scheduler, args.connect_timeout)
            except ClusterUnavailable as exc:
                ledger.cancel_open()
                emit(f"{messages.PROGRAM}: {exc}")
                return 2
            indexes = [index for index, _ in work]

            def on_file(position: int, status: str, message: str) -> None:
                ledger.record(indexes[position], status, message)

            out_dir = args.out if args.out is not None else work[0][1].target.parent if work else Path(".")
            run_groups(client, [job for _, job in work], settings, out_dir, on_file=on_file,
                       skip_existing=args.skip_existing, memory=args.memory, progress=progress)
        elif work:
            jobs = args.jobs or _usable_cpus()
            workers = worker_count(jobs, len(work))
            settings = replace(settings, threads=spare_threads(jobs, workers))
            run.started = True
            try:
                outcome = run_batch(ledger, work, RunContext(settings, args.skip_existing, None, args.memory),
                                    workers, progress)
            except (KeyboardInterrupt, SystemExit, Terminated):
                raise
            except Exception as exc:  # the batch itself could not run (processes, pipes)
                ledger.cancel_open()
                emit(stopped_line(exc))
                return 1
            if outcome.signum is not None:
                return run.interrupted(outcome.signum)
    finally:
        if client is not None:
            _close_quietly(client)
    return run.summary()


def _existing_in_one_line(run: Run, work: list[tuple[int, Job]]) -> list[tuple[int, Job]]:
    """The jobs whose results do not exist yet. Results that exist already
    (a batch run again) are each a failure, said in one line when there
    are several."""
    existing = [(index, job) for index, job in work if os.path.lexists(job.target)]
    if len(existing) < 2:
        return work
    run.hushed = True
    try:
        for index, job in existing:
            reason = FileError(messages.TARGET_EXISTS.format(target=quote(job.target)),
                               option="overwrite")
            run.ledger.record(index, FAILED, describe(reason, True))
    finally:
        run.hushed = False
    emit(file_line(existing[0][1].target, messages.EXISTING_MANY.format(more=len(existing) - 1)))
    done = {index for index, _ in existing}
    return [(index, job) for index, job in work if index not in done]


def _one_stream(run: Run, source: str, out: Path, settings: Settings, skip_existing: bool) -> int:
    """One image from standard input or to standard output (streams)."""
    from .streams import Existing, resize_stream

    name = Path(messages.STDIN_NAME if source == STREAM else source)
    index = run.ledger.open(name, None)
    run.started = True
    try:
        resize_stream(source, out, settings, skip_existing=skip_existing)
    except (KeyboardInterrupt, SystemExit, Terminated):
        raise
    except Existing:
        run.ledger.record(index, SKIPPED, messages.EXISTS)
    except Exception as exc:
        run.ledger.record(index, FAILED, describe(exc, True))
    else:
        run.ledger.record(index, WRITTEN)
    return run.summary()


def _close_quietly(client: object) -> None:
    try:
        client.close(timeout=5)  # type: ignore[attr-defined]
    except BaseException:
        pass


def _usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1
