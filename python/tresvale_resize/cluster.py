"""The cluster backend: a batch planned here and run on the workers of an
existing Dask cluster, in groups of files.

This process (the client) lists the jobs as a local run does; the workers
read the inputs and write the results themselves, so every worker, and the
client, must see the same files at the same paths. Groups are sized from
the measured time per file to take about ``GROUP_SECONDS`` each (a task per
file would flood the scheduler with tiny tasks); a few more groups than the
cluster has threads are out at once, so a Ctrl-C has little to stop.

A worker that dies takes its running group with it, and the results it
held; Dask runs those groups again elsewhere. A group knows it is a retry
from a counter it keeps in the scheduler's metadata, and then removes the
temporary files that killed writers left in its targets' folders (those no
live writer can own: see ``writing.remove_stale_temps``), and counts a target
that this run's earlier attempt already placed (no older than the run's
start on the output filesystem's clock) as written instead of "exists".

Dask is imported only here, and only when a cluster is used: the package
itself does not depend on it (it is the ``dask`` extra).
"""

from __future__ import annotations

import math
import os
import threading
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Sequence

from . import messages as text
from .budget import Admission, default_budget
from .formats import output_path
from .ledger import CANCELLED, FAILED, WRITTEN
from .options import Settings
from .pipeline import Job
from .runner import RunContext, run_group, written_by_this_run
from .signals import Terminated, received
from .spread import spread_file
from .version import __version__
from .writing import filesystem_clock

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["EXTRA_HINT", "GROUP_SECONDS", "ClusterUnavailable", "require_distributed",
           "connect", "run_groups"]

EXTRA_HINT = 'pip install "tresvale[dask]"'
GROUP_SECONDS = 2.0     # aimed-for duration of one group on a worker
FIRST_GROUP = 4         # files per group until groups have been timed
MAX_GROUP = 5000        # files per group at most, however quick they are
QUEUED_PER_THREAD = 2   # groups out at once per worker thread
CANCEL_POLL = 0.25      # seconds between a group's looks at the cancel flag
STOP_SECONDS = 60.0     # how long an interrupted run waits for running groups to stop
MEMORY_FRACTION = 0.6   # share of a worker's memory limit its files may use at once
_NAMESPACE = "tresvale-resize"


class ClusterUnavailable(Exception):
    """Dask is not installed, or the scheduler cannot be reached."""


def require_distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise ClusterUnavailable(text.EXTRA_MISSING.format(hint=EXTRA_HINT)) from None
    return distributed


def connect(address: str, timeout: float = 10.0) -> "Client":
    """A client of the scheduler at `address`, connected within `timeout`
    seconds; ClusterUnavailable otherwise. An interrupt while connecting
    propagates at once (the half-made client is closed in the background)."""
    distributed = require_distributed()
    try:
        client: Client = distributed.Client(address, timeout=f"{timeout}s", set_as_default=False)
        return client
    except Exception as exc:
        raise ClusterUnavailable(text.SCHEDULER_UNREACHABLE.format(
            address=address, why=" ".join(str(exc).splitlines()) or type(exc).__name__)) from None


# --------------------------------------------------------------------------
# On the workers.


def _filesystem_clock(folder: str) -> int:
    """The output filesystem's idea of now, on a worker."""
    os.makedirs(folder, exist_ok=True)
    return filesystem_clock(folder)


def _group_task(jobs: list[Job], ctx: RunContext, run_id: str, group_id: int,
                resubmitted: bool, version: str) -> tuple[list[tuple[str, str]], float]:
    import distributed

    dask: Any = distributed

    if version != __version__:
        raise RuntimeError(text.WORKER_VERSION.format(worker=__version__, client=version))
    client = dask.get_client()
    key = [_NAMESPACE, run_id, str(group_id)]
    attempts = client.get_metadata(key, 0)
    client.set_metadata(key, attempts + 1)
    limit = dask.get_worker().memory_manager.memory_limit
    budget = default_budget(memory=ctx.memory,
                            share_of=int(limit * MEMORY_FRACTION) if limit else None)
    cancel = dask.Event(_cancel_name(run_id), client=client)

    def spread(job: Job, settings: Settings) -> bool:
        # A file larger than this worker's budget, in pieces on all workers;
        # this task leaves its thread while it waits for them.
        with dask.worker_client() as here:
            return spread_file(here, job, settings, piece_bytes=budget // 2)

    return run_group(jobs, ctx, retried=resubmitted or attempts > 0,
                     cancelled=throttled(cancel.is_set, CANCEL_POLL),
                     admission=worker_admission(budget), spread=spread)


_admissions: dict[int, Admission] = {}
_admissions_lock = threading.Lock()


def worker_admission(budget: int) -> Admission:
    """The admission that the groups running at once in this worker
    process share (one per budget)."""
    with _admissions_lock:
        return _admissions.setdefault(budget, Admission(budget))


def throttled(check: Callable[[], bool], interval: float) -> Callable[[], bool]:
    """`check`, asked at most once per `interval` seconds; once true, true."""
    state = {"last": -math.inf, "value": False}

    def ask() -> bool:
        now = time.monotonic()
        if not state["value"] and now - state["last"] >= interval:
            state["last"] = now
            state["value"] = bool(check())
        return bool(state["value"])

    return ask


def _cancel_name(run_id: str) -> str:
    return f"{_NAMESPACE}-cancel-{run_id}"


# --------------------------------------------------------------------------
# On the client.


def _group_size(per_file: float | None, remaining: int, threads: int, group_seconds: float) -> int:
    size = FIRST_GROUP if per_file is None else math.ceil(group_seconds / max(per_file, 1e-6))
    # Near the end, what is left is shared among the threads rather than
    # left to a few long groups.
    return max(1, min(size, MAX_GROUP, math.ceil(remaining / max(1, threads))))


@dataclass
class _Plan:
    next: int = 0                  # the first job not yet sent
    group: int = 0                 # the next group's number
    per_file: float | None = None  # seconds per file, a moving average over the groups back
    threads: int = 1               # the cluster's worker threads, looked up every few seconds
    checked: float = -math.inf


def run_groups(client: "Client", jobs: Sequence[Job], settings: Settings, out_dir: Path, *,
               on_file: Callable[[int, str, str], None], skip_existing: bool = False,
               memory: int | None = None, progress: bool = False,
               group_seconds: float = GROUP_SECONDS) -> None:
    """Run `jobs` on the cluster; `on_file(index, status, message)` for each
    job as its group comes back. On an interrupt (KeyboardInterrupt,
    Terminated) groups not started are cancelled, running ones stop after
    the file in hand, every job not done is reported cancelled, and the
    interrupt is raised again."""
    from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

    distributed = require_distributed()
    if not jobs:
        return
    # Workers have their own working folders: paths go out absolute.
    shipped = [Job(Path(os.path.abspath(j.source)), Path(os.path.abspath(j.target))) for j in jobs]
    run_id = uuid.uuid4().hex
    dask: Any = client
    try:
        since = dask.submit(_filesystem_clock, os.path.abspath(out_dir), pure=False).result()
    except Exception:
        since = None  # the output folder is not writable: every file will say so
    ctx = RunContext(settings, skip_existing, since, memory)
    cancel = distributed.Event(_cancel_name(run_id), client=client)
    pending = distributed.as_completed(loop=dask.loop)
    inflight: dict[Any, tuple[int, int]] = {}
    retry_alone: list[int] = []   # files of groups whose workers kept dying, resubmitted one by one
    done = [False] * len(jobs)
    state = _Plan()

    def threads() -> int:
        if time.monotonic() - state.checked > 5.0:
            state.threads = max(1, sum(dask.nthreads().values()))
            state.checked = time.monotonic()
        return state.threads

    def submit(start: int, stop: int, resubmitted: bool) -> None:
        group_id = state.group
        state.group = group_id + 1
        future = dask.submit(_group_task, shipped[start:stop], ctx, run_id, group_id, resubmitted,
                             __version__, key=f"{_NAMESPACE}-{run_id}-{group_id}", pure=False)
        inflight[future] = (start, stop)
        pending.add(future)

    def refill() -> None:
        while len(inflight) < QUEUED_PER_THREAD * threads():
            if retry_alone:
                index = retry_alone.pop(0)
                submit(index, index + 1, True)
                continue
            start = state.next
            if start >= len(jobs):
                return
            size = _group_size(state.per_file, len(jobs) - start, threads(), group_seconds)
            state.next = start + size
            submit(start, start + size, False)

    def finish(index: int, status: str, message: str) -> None:
        done[index] = True
        on_file(index, status, message)

    def collect(future: Any, stopping: bool) -> None:
        start, stop = inflight.pop(future)
        try:
            results, seconds = future.result()
        except distributed.KilledWorker:
            if stop - start > 1 and not stopping:
                retry_alone.extend(range(start, stop))  # find the file that kills workers
                return
            message = text.KILLS_WORKERS
            results = [(CANCELLED, "") if stopping else (FAILED, message)] * (stop - start)
        except Exception as exc:
            results = [(FAILED, f"{type(exc).__name__}: {exc}")] * (stop - start)
        else:
            if seconds > 0:
                per_file = seconds / (stop - start)
                old = state.per_file
                state.per_file = per_file if old is None else 0.7 * old + 0.3 * per_file
        for index, (status, message) in enumerate(results, start):
            finish(index, status, message)
        bar.update(sum(1 for status, _ in results if status == WRITTEN))

    bar = tqdm(total=len(jobs), unit="file", disable=not progress)
    try:
        refill()
        for future in pending:
            collect(future, stopping=False)
            refill()
    except BaseException:
        cancel.set()
        _drop_waiting(dask, inflight)
        _stop(inflight, collect)
        dask.cancel(list(inflight))
        for index, finished in enumerate(done):
            if not finished:
                # A group that was stopped or cancelled may have written
                # some of its files before it stopped: the disk says which.
                target = output_path(shipped[index].target, settings.format)
                finish(index, WRITTEN if written_by_this_run(target, since) else CANCELLED, "")
        raise
    finally:
        bar.close()
        try:
            if not inflight:  # else groups that never stopped may still look at it
                cancel.clear()
            dask.set_metadata([_NAMESPACE, run_id], None)
        except Exception:
            pass


def _drop_waiting(client: Any, inflight: dict[Any, tuple[int, int]]) -> None:
    """Groups that no worker is running are cancelled at once (their files
    stay not done): an interrupted run does not wait for workers that may
    never come."""
    try:
        running = {key for keys in client.processing().values() for key in keys}
    except Exception:
        return  # the scheduler cannot tell: _stop waits, boundedly
    waiting = [future for future in inflight if future.key not in running and not future.done()]
    for future in waiting:
        del inflight[future]
    try:
        client.cancel(waiting)
    except Exception:
        pass


def _stop(inflight: dict[Any, tuple[int, int]], collect: Callable[[Any, bool], None]) -> None:
    """Wait, boundedly, for the groups out to come back; groups not started
    return at once with their files cancelled. A second interrupt ends the
    wait."""
    deadline = time.monotonic() + STOP_SECONDS
    signals = received()
    try:
        while inflight and time.monotonic() < deadline and received() <= signals:
            for future in [f for f in inflight if f.done()]:
                collect(future, True)
            time.sleep(0.05)
    except (KeyboardInterrupt, Terminated):
        pass
