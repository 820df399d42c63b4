"""Many files: the engine that runs a batch's jobs.

The parent plans (reads each file's header as its turn comes, estimates the
pixel memory its resize needs), admits files against the memory budget, hands them to worker
processes (``workers``), shows progress and reports; the workers decode,
convert, resize and write. With one worker the files run in this process.
SIGINT and SIGTERM stop the admission at once; the files in flight get a
moment to finish and are then abandoned (their temporary files removed)."""

from __future__ import annotations

import multiprocessing.connection
import os
import time
import warnings
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from . import messages as text
from .budget import Admission, default_budget, estimate
from .formats import output_path
from .ledger import CANCELLED, FAILED, WRITTEN, Ledger
from .memory import available_memory
from .pipeline import Job
from .runner import RunContext, run_file, settle_existing
from .signals import Interrupted, Interruption
from .writing import sweep_writer

__all__ = ["run_batch", "Outcome", "death_message", "GRACE_SECONDS"]

# After SIGINT or SIGTERM, files in flight may finish for this long before
# they are abandoned; a second signal abandons them at once.
GRACE_SECONDS = 1.0
# A worker that has not ended this long after SIGTERM (stuck in a long
# native call) is killed.
KILL_AFTER_SECONDS = 4.0


@dataclass
class Outcome:
    signum: int | None = None    # the signal that interrupted the batch


def run_batch(ledger: Ledger, work: list[tuple[int, Job]], ctx: RunContext, workers: int,
              progress: bool) -> Outcome:
    """Resize the jobs of `work` (ledger index, job) with up to `workers`
    worker processes, by the per-file rules of ``runner``, holding at most
    the memory budget (ctx.memory, default a share of the available memory)
    at once. Every job ends recorded in `ledger`; returns the signal that
    interrupted the batch, if one did."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    settings = ctx.settings
    available = available_memory()
    admission = Admission(default_budget(available, ctx.memory))
    outcome = Outcome()
    with Interruption(GRACE_SECONDS) as interruption:
        processes = _start_context(workers, len(work))
        with tqdm(total=len(work), unit="file", disable=not progress) as bar:
            with ledger.listening(lambda entry: bar.update(1)):
                def need(index: int, job: Job) -> int | None:
                    """The job's charge, or None when it is settled here
                    (its output exists, or its header says it cannot run)."""
                    settled = settle_existing(job, ctx)
                    if settled is not None:
                        ledger.record(index, *settled)
                        return None
                    estimated, why = estimate(job.source, settings, available)
                    if estimated is None:
                        ledger.record(index, FAILED, why)
                    return estimated

                try:
                    if processes is None:
                        _run_here(ledger, work, need, ctx, interruption)
                    else:
                        _run_workers(processes, ledger, work, need, ctx, workers, admission,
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
              need: Callable[[int, Job], int | None], ctx: RunContext,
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
                        state, message = run_file(job, ctx)
            except Interrupted:
                return
            ledger.record(index, state, message)
    finally:
        one_block_images(previous)


def _identity(path: Path) -> tuple[int, int, int] | None:
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino, info.st_mtime_ns


def death_message(exitcode: int | None) -> str:
    why = (f"killed by signal {-exitcode}" if exitcode is not None and exitcode < 0
           else f"exit status {exitcode}")
    return text.WORKER_DIED.format(why=why)


def _run_workers(processes: multiprocessing.context.BaseContext, ledger: Ledger,
                 work: list[tuple[int, Job]], estimate_need: Callable[[int, Job], int | None],
                 ctx: RunContext, limit: int, admission: Admission,
                 interruption: Interruption) -> None:
    """The worker processes. Each worker is an admission holder: charged
    the largest working set it has run, as it keeps that memory between
    files until asked to give it back."""
    from .workers import MESSAGE_RESULT, MESSAGE_TRIMMED, Worker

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
            worker = max(idle, key=admission.held) if idle else None
            if worker is None and len(pool) >= limit:
                return
            if not admission.fits(worker, need):
                # Memory that idle workers retain goes back first; else wait.
                for w in pool:
                    if w is not worker and w.idle and admission.held(w) > 0:
                        w.trimming = True
                        if not w.send(("trim",)):
                            ended(w)
                return
            if worker is None:
                worker = Worker(processes)
                pool.append(worker)
            if not worker.send(("job", position, work[position][1], ctx)):
                ended(worker)
                continue  # the job is still first in the queue: another worker takes it
            queue.popleft()
            worker.job = position
            worker.target_before = _identity(output_path(work[position][1].target, ctx.settings.format))
            admission.charge(worker, need)

    def ended(worker: Worker) -> None:
        """The worker is gone, or its pipe is: its file, if it held one, is
        failed (the batch was not stopping) or cancelled (it was)."""
        if worker in pool:
            pool.remove(worker)
        admission.release(worker)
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
            target = output_path(work[worker.job][1].target, ctx.settings.format)
            placed = _identity(target) not in (None, worker.target_before)
            if ledger.is_open(index) and placed:
                ledger.record(index, WRITTEN)  # it died after moving its result into place
            elif not interruption.received and ledger.is_open(index):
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
                        w.trimming = False
                        admission.release(w)
                        continue
                    position = w.job
                    w.job = None
                    assert kind == MESSAGE_RESULT and position is not None and message[1] == position
                    ledger.record(work[position][0], str(message[2]), str(message[3]))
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
            sweep_writer(output_path(work[position][1].target, ctx.settings.format), pid)
