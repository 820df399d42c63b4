"""SIGINT and SIGTERM during a batch: recorded, so the batch stops taking
files and winds down in order, instead of a KeyboardInterrupt unwinding
through whatever happens to be running."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from types import FrameType
from typing import Any, Iterator

__all__ = ["Interrupted", "Interruption", "Terminated", "exit_status", "terminate_as_exception"]

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Interrupted(BaseException):
    """Raised inside a file's work to abandon it (its temporary file is
    removed on the way out); like KeyboardInterrupt, not an Exception."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class Terminated(BaseException):
    """SIGTERM, raised in the main thread as KeyboardInterrupt is for SIGINT
    (see terminate_as_exception)."""

    def __init__(self, signum: int = signal.SIGTERM) -> None:
        super().__init__(signum)
        self.signum = signum


@contextmanager
def terminate_as_exception() -> Iterator[None]:
    """Within the block (in the main thread), SIGTERM raises Terminated, so
    that it breaks out of a blocking wait as Ctrl-C does; for work that
    waits on others (the cluster backend) rather than doing it in this
    process, where Interruption's recording suits better."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def handler(signum: int, frame: FrameType | None) -> None:
        raise Terminated(signum)

    previous = signal.signal(signal.SIGTERM, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def exit_status(signum: int) -> int:
    """The shell's status for a command stopped by `signum`: 130, 143."""
    return 128 + signum


class Interruption:
    """While active (a context manager, in the main thread), SIGINT and
    SIGTERM are recorded in `received`. Work inside `abandoning()` gets
    `grace` seconds to finish after the first one (then Interrupted is
    raised there); a second one raises at once. From another thread it
    installs nothing and the process keeps its own handling."""

    def __init__(self, grace: float = 1.0) -> None:
        self.received: list[int] = []
        self.grace = grace
        self._armed = False
        self._previous: dict[int, Any] = {}

    @property
    def signum(self) -> int | None:
        return self.received[0] if self.received else None

    def __enter__(self) -> "Interruption":
        if threading.current_thread() is threading.main_thread():
            for sig in SIGNALS:
                self._previous[sig] = signal.signal(sig, self._handle)
            self._previous[signal.SIGALRM] = signal.signal(signal.SIGALRM, self._grace_over)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._previous:
            signal.setitimer(signal.ITIMER_REAL, 0)
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)
        self._previous.clear()

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        self.received.append(signum)
        if self._armed and (len(self.received) > 1 or self.grace <= 0):
            self._armed = False
            raise Interrupted(self.received[0])
        if self._armed and len(self.received) == 1:
            signal.setitimer(signal.ITIMER_REAL, self.grace)

    def _grace_over(self, signum: int, frame: FrameType | None) -> None:
        if self._armed and self.received:
            self._armed = False
            raise Interrupted(self.received[0])

    @contextmanager
    def abandoning(self) -> Iterator[None]:
        """Work in this block is abandoned at the first signal."""
        if self.received:
            raise Interrupted(self.received[0])
        self._armed = True
        try:
            yield
        finally:
            self._armed = False
