"""Many files: the engine that runs a batch's jobs.

The parent plans (reads each file's header as its turn comes, estimates the
pixel memory its resize needs), admits files against the memory budget, hands them to worker
processes (``workers``), shows progress and reports; the workers decode,
convert, resize and write. With one worker the files run in this process.
SIGINT and SIGTERM stop the admission at once; the files in flight get a
moment to finish and are then abandoned (their temporary files removed)."""

from __future__ import annotations

import glob
import multiprocessing.connection
import os
import time
import warnings
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .budget import available_memory, default_budget, format_size, working_set
from .errors import FileError
from .formats import EXTENSIONS, TEMP_PREFIX, TEMP_SUFFIX, output_path, probe
from .options import Settings
from .pipeline import Job, describe, process
from .signals import Interrupted, Interruption

__all__ = ["run_batch", "Outcome", "estimate", "GRACE_SECONDS"]

# After SIGINT or SIGTERM, files in flight may finish for this long before
# they are abandoned; a second signal abandons them at once.
GRACE_SECONDS = 1.0
# A worker that has not ended this long after SIGTERM (stuck in a long
# native call) is killed.
KILL_AFTER_SECONDS = 4.0


@dataclass
class Outcome:
    written: int = 0
    failed: int = 0
    not_done: int = 0            # never started, or abandoned
    signum: int | None = None    # the signal that interrupted the batch


def estimate(job: Job, settings: Settings, available: int,
             report: Callable[[str, str], None]) -> int | None:
    """The job's estimated working set (bytes), from the file's header; None
    (reported) for a file whose header cannot be read or that needs more
    memory than the machine has."""
    if EXTENSIONS.get(job.source.suffix.lower()) is None:
        return 0  # process() says why it will not take it
    try:
        info = probe(job.source, settings.max_pixels)
        need = working_set(info, settings)
    except FileError as exc:
        report(str(job.source), str(exc))
        return None
    except Exception as exc:  # a header that makes no sense
        report(str(job.source), describe(exc))
        return None
    if need > available:
        report(str(job.source),
               f"needs about {format_size(need)} of memory for its {info.width} x {info.height} "
               f"pixels; {format_size(available)} available")
        return None
    return need


def run_batch(jobs: list[Job], settings: Settings, workers: int, progress: bool,
              report: Callable[[str, str], None], memory: int | None = None) -> Outcome:
    """Resize `jobs` with up to `workers` worker processes, holding at most
    `memory` bytes of pixel memory at once (default: a share of the available
    memory). Failures go to `report`; returns the counts."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    available = available_memory()
    budget = memory if memory is not None else default_budget(available)
    outcome = Outcome()
    with Interruption(GRACE_SECONDS) as interruption:
        ctx = _start_context(workers, len(jobs))
        with tqdm(total=len(jobs), unit="file", disable=not progress) as bar:
            counted = _Counter(report, bar)

            def need(job: Job) -> int | None:
                return estimate(job, settings, available, counted)

            if ctx is None:
                _run_here(jobs, need, settings, counted, outcome, interruption, bar)
            else:
                _run_workers(ctx, jobs, need, settings, workers, budget, counted, outcome,
                             interruption, bar)
        outcome.failed += counted.count
        outcome.signum = interruption.signum
    return outcome


class _Counter:
    def __init__(self, report: Callable[[str, str], None], bar: object = None) -> None:
        self.report, self.bar, self.count = report, bar, 0

    def __call__(self, path: str, message: str) -> None:
        self.count += 1
        self.report(path, message)
        if self.bar is not None:
            self.bar.update(1)  # type: ignore[attr-defined]


def _start_context(workers: int, count: int) -> multiprocessing.context.BaseContext | None:
    if min(workers, count) <= 1:
        return None
    from .workers import context

    try:
        return context()  # the fork server boots while the parent reads the first headers
    except (OSError, ValueError, RuntimeError, AttributeError):
        return None  # no fork server to be had here: the files run in this process


def _run_here(planned: list[Job], need: Callable[[Job], int | None], settings: Settings,
              report: _Counter, outcome: Outcome, interruption: Interruption, bar: object) -> None:
    """One file after another in this process; after a signal the file in
    progress gets the same grace as in a worker, then is abandoned."""
    from .workers import one_block_images

    previous = one_block_images()
    try:
        _run_each(planned, need, settings, report, outcome, interruption, bar)
    finally:
        one_block_images(previous)


def _run_each(planned: list[Job], need: Callable[[Job], int | None], settings: Settings,
              report: _Counter, outcome: Outcome, interruption: Interruption, bar: object) -> None:
    for position, job in enumerate(planned):
        if interruption.received:
            outcome.not_done += len(planned) - position
            return
        if need(job) is None:
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with interruption.abandoning():
                    process(job, settings)
            outcome.written += 1
            bar.update(1)  # type: ignore[attr-defined]
        except Interrupted:
            outcome.not_done += len(planned) - position
            return
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:  # also the module's internal failure
            report(str(job.source), describe(exc))


def _run_workers(ctx: multiprocessing.context.BaseContext, planned: list[Job],
                 estimate_need: Callable[[Job], int | None], settings: Settings, limit: int,
                 budget: int, report: _Counter, outcome: Outcome, interruption: Interruption,
                 bar: object) -> None:
    from .workers import MESSAGE_DONE, MESSAGE_FAILED, MESSAGE_TRIMMED, Worker

    queue = deque(range(len(planned)))
    needs: dict[int, int] = {}
    pool: list[Worker] = []
    stop_at: float | None = None       # end of the grace period
    kill_at: float | None = None       # when workers still alive are killed
    abandoned: list[tuple[int, int | None]] = []  # (job, process ID) of jobs whose worker was killed

    def admit() -> None:
        while queue:
            index = queue[0]
            if index not in needs:
                estimated = estimate_need(planned[index])  # headers are read as files come up
                if estimated is None:
                    queue.popleft()
                    continue
                needs[index] = estimated
            need = needs[index]
            idle = [w for w in pool if w.idle]
            worker = max(idle, key=lambda w: w.held) if idle else None
            if worker is None and len(pool) >= limit:
                return
            others = [w for w in pool if w is not worker]
            charge = max(worker.held if worker is not None else 0, need)
            alone = all(w.job is None and w.held == 0 and not w.trimming for w in others)
            if sum(w.held for w in others) + charge > budget and not alone:
                # Memory that idle workers retain goes back first; else wait.
                for w in others:
                    if w.idle and w.held > 0:
                        w.trimming = True
                        if not w.send(("trim",)):
                            _lost(w)
                return
            if worker is None:
                worker = Worker(ctx)
                pool.append(worker)
            if not worker.send(("job", index, planned[index], settings)):
                _lost(worker)
                continue
            queue.popleft()
            worker.job, worker.held = index, charge

    def _lost(worker: Worker) -> None:
        if worker in pool:
            pool.remove(worker)
        if worker.job is not None:
            index = worker.job
            if worker.terminated or interruption.received:
                abandoned.append((index, worker.process.pid))
            else:
                job = planned[index]
                code = worker.process.exitcode
                why = f"killed by signal {-code}" if code is not None and code < 0 else f"exit status {code}"
                report(str(job.source), f"the worker process died ({why})")
        worker.close()

    try:
        while True:
            if interruption.received:
                if stop_at is None:
                    outcome.not_done += len(queue)
                    queue.clear()
                    stop_at = time.monotonic() + GRACE_SECONDS
                    for w in pool:
                        if w.job is None:
                            w.send(("stop",))
                if kill_at is None and (time.monotonic() >= stop_at or len(interruption.received) > 1):
                    for w in pool:
                        w.terminate()
                    kill_at = time.monotonic() + KILL_AFTER_SECONDS
            else:
                admit()
            busy = [w for w in pool if w.job is not None or w.trimming]
            if not busy and (not queue or interruption.received):
                break
            waitables: list[object] = []
            for w in busy:
                waitables += [w.conn, w.process.sentinel]
            ready = multiprocessing.connection.wait(waitables, timeout=0.1)  # type: ignore[arg-type]
            for w in list(busy):
                if w.conn in ready:
                    try:
                        message = w.conn.recv()
                    except Exception:
                        w.terminate()
                        w.process.join(KILL_AFTER_SECONDS)
                        _lost(w)
                        continue
                    kind = message[0]
                    if kind == MESSAGE_TRIMMED:
                        w.trimming, w.held = False, 0
                        continue
                    index = w.job
                    w.job = None
                    assert index is not None and message[1] == index
                    if kind == MESSAGE_DONE:
                        outcome.written += 1
                        bar.update(1)  # type: ignore[attr-defined]
                    elif kind == MESSAGE_FAILED:
                        report(str(planned[index].source), str(message[2]))
                    if interruption.received:
                        w.send(("stop",))
                elif w.process.sentinel in ready:
                    w.process.join(0.1)
                    _lost(w)
            if kill_at is not None and time.monotonic() >= kill_at:
                for w in list(pool):
                    if w.process.is_alive():
                        w.process.kill()
                        w.process.join(1.0)
                    _lost(w)
    finally:
        for w in pool:
            w.send(("stop",))
        deadline = time.monotonic() + KILL_AFTER_SECONDS
        for w in pool:
            w.process.join(max(0.0, deadline - time.monotonic()))
            if w.process.is_alive():
                w.process.kill()
                w.process.join(1.0)
                if w.job is not None:
                    abandoned.append((w.job, w.process.pid))
            w.close()
        for index, pid in abandoned:
            _sweep(output_path(planned[index].target, settings.format), pid)
        outcome.not_done += len(abandoned)


def _sweep(target: Path, pid: int | None) -> None:
    """Temporary files the killed worker `pid` may have left beside `target`
    (their names carry the writer's process ID, so no other writer's are
    touched)."""
    if pid is None:
        return
    pattern = os.path.join(glob.escape(str(target.parent)), f"{TEMP_PREFIX}{pid}-*{TEMP_SUFFIX}")
    for name in glob.glob(pattern):
        try:
            os.unlink(name)
        except OSError:
            pass
