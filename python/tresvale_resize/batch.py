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
from .ledger import CANCELLED, FAILED, WRITTEN, Ledger
from .signals import Interrupted, Interruption

__all__ = ["run_batch", "Outcome", "estimate", "death_message", "GRACE_SECONDS"]

# After SIGINT or SIGTERM, files in flight may finish for this long before
# they are abandoned; a second signal abandons them at once.
GRACE_SECONDS = 1.0
# A worker that has not ended this long after SIGTERM (stuck in a long
# native call) is killed.
KILL_AFTER_SECONDS = 4.0


@dataclass
class Outcome:
    signum: int | None = None    # the signal that interrupted the batch


def estimate(job: Job, settings: Settings, available: int) -> tuple[int | None, str]:
    """The job's estimated working set (bytes), from the file's header; or
    (None, why) for a file whose header cannot be read or that needs more
    memory than the machine has."""
    if EXTENSIONS.get(job.source.suffix.lower()) is None:
        return 0, ""  # process() says why it will not take it
    try:
        info = probe(job.source, settings.max_pixels)
        need = working_set(info, settings)
    except FileError as exc:
        return None, str(exc)
    except Exception as exc:  # a header that makes no sense
        return None, describe(exc)
    if need > available:
        return None, (f"needs about {format_size(need)} of memory for its {info.width} x "
                      f"{info.height} pixels; {format_size(available)} available")
    return need, ""


def run_batch(ledger: Ledger, work: list[tuple[int, Job]], settings: Settings, workers: int,
              progress: bool, memory: int | None = None) -> Outcome:
    """Resize the jobs of `work` (ledger index, job) with up to `workers`
    worker processes, holding at most `memory` bytes of pixel memory at once
    (default: a share of the available memory). Every job ends recorded in
    `ledger`; returns the signal that interrupted the batch, if one did."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    available = available_memory()
    budget = memory if memory is not None else default_budget(available)
    outcome = Outcome()
    with Interruption(GRACE_SECONDS) as interruption:
        ctx = _start_context(workers, len(work))
        with tqdm(total=len(work), unit="file", disable=not progress) as bar:
            with ledger.listening(lambda entry: bar.update(1)):
                def need(index: int, job: Job) -> int | None:
                    estimated, why = estimate(job, settings, available)
                    if estimated is None:
                        ledger.record(index, FAILED, why)
                    return estimated

                try:
                    if ctx is None:
                        _run_here(ledger, work, need, settings, interruption)
                    else:
                        _run_workers(ctx, ledger, work, need, settings, workers, budget,
                                     interruption)
                finally:
                    # Whatever stopped the batch, nothing stays open.
                    for index, _ in work:
                        if ledger.is_open(index):
                            ledger.record(index, CANCELLED)
        outcome.signum = interruption.signum
    return outcome


def _start_context(workers: int, count: int) -> multiprocessing.context.BaseContext | None:
    if min(workers, count) <= 1:
        return None
    from .workers import context

    try:
        return context()  # the fork server boots while the parent reads the first headers
    except (OSError, ValueError, RuntimeError, AttributeError):
        return None  # no fork server to be had here: the files run in this process


def _run_here(ledger: Ledger, work: list[tuple[int, Job]],
              need: Callable[[int, Job], int | None], settings: Settings,
              interruption: Interruption) -> None:
    """One file after another in this process; after a signal the file in
    progress gets the same grace as in a worker, then is abandoned."""
    from .workers import one_block_images

    previous = one_block_images()
    try:
        for index, job in work:
            if interruption.received:
                return  # the rest are cancelled
            if need(index, job) is None:
                continue
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with interruption.abandoning():
                        process(job, settings)
            except Interrupted:
                return
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as exc:  # also the module's internal failure
                ledger.record(index, FAILED, describe(exc))
            else:
                ledger.record(index, WRITTEN)
    finally:
        one_block_images(previous)


def death_message(exitcode: int | None) -> str:
    why = (f"killed by signal {-exitcode}" if exitcode is not None and exitcode < 0
           else f"exit status {exitcode}")
    return f"the worker process died ({why})"


def _run_workers(ctx: multiprocessing.context.BaseContext, ledger: Ledger,
                 work: list[tuple[int, Job]], estimate_need: Callable[[int, Job], int | None],
                 settings: Settings, limit: int, budget: int, interruption: Interruption) -> None:
    from .workers import MESSAGE_DONE, MESSAGE_FAILED, MESSAGE_TRIMMED, Worker

    queue = deque(range(len(work)))
    needs: dict[int, int] = {}
    pool: list[Worker] = []
    stop_at: float | None = None       # end of the grace period
    kill_at: float | None = None       # when workers still alive are killed
    swept: list[tuple[int, int | None]] = []  # (job, process ID) of jobs whose worker ended mid-file

    def admit() -> None:
        while queue:
            position = queue[0]
            if position not in needs:
                estimated = estimate_need(*work[position])  # headers are read as files come up
                if estimated is None:
                    queue.popleft()
                    continue
                needs[position] = estimated
            need = needs[position]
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
                            ended(w)
                return
            if worker is None:
                worker = Worker(ctx)
                pool.append(worker)
            if not worker.send(("job", position, work[position][1], settings)):
                ended(worker)
                continue  # the job is still first in the queue: another worker takes it
            queue.popleft()
            worker.job, worker.held = position, charge

    def ended(worker: Worker) -> None:
        """The worker is gone, or its pipe is: its file, if it held one, is
        failed (the batch was not stopping) or cancelled (it was)."""
        if worker in pool:
            pool.remove(worker)
        if worker.process.is_alive():
            worker.process.join(0.5)  # a pipe closes a moment before the process ends
        if worker.process.is_alive():
            worker.terminate()
            worker.process.join(KILL_AFTER_SECONDS)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join(1.0)
        if worker.job is not None:
            index = work[worker.job][0]
            swept.append((worker.job, worker.process.pid))
            if not interruption.received and ledger.is_open(index):
                ledger.record(index, FAILED, death_message(worker.process.exitcode))
            worker.job = None
        worker.close()

    try:
        while True:
            if interruption.received:
                if stop_at is None:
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
                        ended(w)
                        continue
                    kind = message[0]
                    if kind == MESSAGE_TRIMMED:
                        w.trimming, w.held = False, 0
                        continue
                    position = w.job
                    w.job = None
                    assert position is not None and message[1] == position
                    index = work[position][0]
                    if kind == MESSAGE_DONE:
                        ledger.record(index, WRITTEN)
                    elif kind == MESSAGE_FAILED:
                        ledger.record(index, FAILED, str(message[2]))
                    if interruption.received:
                        w.send(("stop",))
                elif w.process.sentinel in ready:
                    ended(w)
            if kill_at is not None and time.monotonic() >= kill_at:
                for w in list(pool):
                    if w.process.is_alive():
                        w.process.kill()
                        w.process.join(1.0)
                    ended(w)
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
                swept.append((w.job, w.process.pid))
            w.close()
        for position, pid in swept:
            _sweep(output_path(work[position][1].target, settings.format), pid)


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
