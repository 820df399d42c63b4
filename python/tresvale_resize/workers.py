"""Worker processes of a batch.

Each worker is a single-threaded process that runs ``runner.run_file`` on
one file at a time, as the parent sends them, and replies with its state. Processes rather than threads:
every file allocates and frees image-sized buffers, and in one process many
threads doing that contend for the address space (page faults, TLB
shoot-downs when memory is unmapped) and for the interpreter lock around the
decoders and NumPy; separate processes do not. Each worker keeps the memory
it freed (allocations are served from its heap, never returned to the
system between files), so from the second file on its buffers are reused
without page faults; the parent asks an idle worker to give its memory back
when the batch's memory budget needs it.

Workers come from a fork server (a clean interpreter that imported the
pipeline once) rather than a plain fork of a parent that may run threads,
or a fresh interpreter for each worker. They sit in their own session, so a
Ctrl-C at the terminal reaches the parent only; SIGTERM (from the parent
winding down, or when the fork server dies with the parent) abandons the
file in progress, removing its temporary file, and ends the worker.
"""

from __future__ import annotations

import ctypes
import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import warnings
from contextlib import contextmanager
from typing import Any, Iterator

from .signals import Interrupted

__all__ = ["Worker", "context", "MESSAGE_RESULT", "MESSAGE_TRIMMED"]

MESSAGE_RESULT = "result"     # (MESSAGE_RESULT, job, state, message)
MESSAGE_TRIMMED = "trimmed"

_M_TRIM_THRESHOLD = -1
_M_MMAP_MAX = -4
_PR_SET_PDEATHSIG = 1


def _libc() -> Any:
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:  # pragma: no cover - no C library to talk to
        return None


def keep_freed_memory() -> None:
    """Serve every allocation from the heap and never hand freed memory back
    to the system (glibc): a worker's next file reuses the pages of the last
    one instead of faulting in fresh zeroed pages."""
    libc = _libc()
    if libc is not None and hasattr(libc, "mallopt"):
        libc.mallopt(_M_MMAP_MAX, 0)
        libc.mallopt(_M_TRIM_THRESHOLD, 0x7FFFFFFF)


def give_back_memory() -> None:
    libc = _libc()
    if libc is not None and hasattr(libc, "malloc_trim"):
        libc.malloc_trim(0)


def one_block_images(use: bool = True) -> bool:
    """Let Pillow hold each image in one block, so the pixels can be read
    in place (convert.pixels) rather than copied out. Returns the previous
    setting."""
    try:
        from PIL import Image

        core = getattr(Image, "core")
        getter = getattr(core, "get_use_block_allocator", None)
        setter = getattr(core, "set_use_block_allocator", None)
        if getter is None or setter is None:
            return False
        previous = bool(getter())
        setter(1 if use else 0)
        return previous
    except Exception:  # pragma: no cover - an old Pillow: pixels() copies
        return False


# --------------------------------------------------------------------------
# Inside a worker.


def _abandon(signum: int, frame: object) -> None:
    # Once: a second SIGTERM must not interrupt the clean-up of the first.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(signum)


def _let_fork_server_go() -> None:
    # A fork server's child inherits the write end of the pipe by which the
    # server learns that the parent is gone; holding it would keep the server
    # (and so this worker's parent-death signal) alive after the parent died.
    from multiprocessing import forkserver

    server = getattr(forkserver, "_forkserver", None)
    fd = getattr(server, "_forkserver_alive_fd", None)
    if isinstance(fd, int):
        try:
            os.close(fd)
        except OSError:
            pass
        server._forkserver_alive_fd = None  # type: ignore[union-attr]


def _worker_main(conn: multiprocessing.connection.Connection, parent_pid: int) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _abandon)
    try:
        os.setsid()
    except OSError:
        pass
    _let_fork_server_go()
    libc = _libc()
    if libc is not None and sys.platform.startswith("linux"):
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    warnings.simplefilter("ignore")
    from .decoders import silence_warnings

    silence_warnings()  # this process is the batch's own
    keep_freed_memory()
    one_block_images()
    from .runner import run_file

    try:
        while True:
            try:
                message = conn.recv()
            except (EOFError, OSError):
                return  # the parent is gone or done
            kind = message[0]
            if kind == "job":
                _, index, job, ctx = message
                state, reason = run_file(job, ctx)
                conn.send((MESSAGE_RESULT, index, state, reason))
            elif kind == "trim":
                give_back_memory()
                conn.send((MESSAGE_TRIMMED,))
            else:
                return
    except (Interrupted, BrokenPipeError, EOFError, ConnectionError):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        del parent_pid


def _run(conn: multiprocessing.connection.Connection, parent_pid: int) -> None:
    try:
        _worker_main(conn, parent_pid)
    except BaseException:  # never a traceback from a worker
        os._exit(1)


# --------------------------------------------------------------------------
# In the parent.


_PRELOAD = ["tresvale_resize.runner", "tresvale_resize.workers"]


def context() -> multiprocessing.context.BaseContext:
    """The fork-server context, started with SIGINT blocked so that workers
    begin life immune to a Ctrl-C until they have their own handlers, and
    with one-thread numeric libraries (workers are processes already)."""
    if "forkserver" not in multiprocessing.get_all_start_methods():  # pragma: no cover
        return multiprocessing.get_context("spawn")
    ctx = multiprocessing.get_context("forkserver")
    ctx.set_forkserver_preload(_PRELOAD)
    from multiprocessing import forkserver

    with _blocked({signal.SIGINT}), _environment({"OPENBLAS_NUM_THREADS": "1",
                                                  "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}):
        forkserver.ensure_running()
    return ctx


@contextmanager
def _blocked(signals: set[int]) -> Iterator[None]:
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextmanager
def _environment(values: dict[str, str]) -> Iterator[None]:
    added = {k: v for k, v in values.items() if k not in os.environ}
    os.environ.update(added)
    try:
        yield
    finally:
        for key in added:
            os.environ.pop(key, None)


class Worker:
    """The parent's handle on one worker process."""

    def __init__(self, ctx: multiprocessing.context.BaseContext) -> None:
        parent_end, child_end = ctx.Pipe(duplex=True)
        self.conn = parent_end
        self.process = ctx.Process(target=_run, args=(child_end, os.getpid()), daemon=True,  # type: ignore[attr-defined]
                                   name="tresvale-resize worker")
        with _blocked({signal.SIGINT}):
            self.process.start()
        child_end.close()
        self.job: int | None = None      # index of the file in progress
        self.target_before: object = None  # its output's identity when the job was sent
        self.trimming = False
        self.terminated = False

    @property
    def idle(self) -> bool:
        return self.job is None and not self.trimming

    def send(self, message: tuple[object, ...]) -> bool:
        try:
            self.conn.send(message)
            return True
        except (BrokenPipeError, OSError):
            return False

    def terminate(self) -> None:
        if not self.terminated and self.process.is_alive():
            self.terminated = True
            try:
                self.process.terminate()
            except OSError:  # pragma: no cover - already reaped
                pass

    def close(self) -> None:
        try:
            self.conn.close()
        except OSError:  # pragma: no cover
            pass

