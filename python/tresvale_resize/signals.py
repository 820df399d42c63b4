"""SIGINT and SIGTERM: recorded, so that a batch stops taking files and
winds down in order, instead of a KeyboardInterrupt unwinding through
whatever happens to be running.

One mechanism: the command line's ``Watch`` records both signals from its
start to its exit, and raises ``Terminated`` once in the main thread while
nothing better can be done (reading folders, connecting to or waiting on a
cluster); inside a local batch ``Interruption`` takes the signals over,
into the same record, and gives the files in flight their grace."""

from __future__ import annotations

import signal
import sys
import threading
from contextlib import contextmanager
from types import FrameType
from typing import Any, Iterator

__all__ = ["Interrupted", "Interruption", "Terminated", "Watch", "exit_status", "received"]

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


_watch: "Watch | None" = None
_interruption: "Interruption | None" = None


class Watch:
    """SIGINT and SIGTERM for the command line, from `install()` to the end
    of the process: each is recorded in `received`; the first one also
    raises Terminated in the main thread (once), unless a batch's
    Interruption has the signals at that moment. `block()` ends all
    raising (the signals stay blocked until exit)."""

    def __init__(self) -> None:
        self.received: list[int] = []
        self.run: object = None     # what the command line is doing (cli.Run)
        self._raised = False
        self._blocked = False

    @property
    def signum(self) -> int | None:
        return self.received[0] if self.received else None

    def install(self) -> None:
        global _watch
        _watch = self
        for sig in SIGNALS:
            signal.signal(sig, self._handle)
        if sys.unraisablehook is not _unraisable:
            global _previous_unraisablehook
            _previous_unraisablehook = sys.unraisablehook
            sys.unraisablehook = _unraisable

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        self.received.append(signum)
        if not self._raised and not self._blocked:
            self._raised = True
            raise Terminated(signum)

    def _raise_again(self, signum: int) -> None:
        """Raise Terminated once more, a moment later (by SIGALRM), outside
        the callback that swallowed it."""
        if not self._blocked and signal.getsignal(signum) == self._handle:
            self._raised = False
            signal.signal(signal.SIGALRM, self._alarm)
            signal.setitimer(signal.ITIMER_REAL, 0.001)

    def _alarm(self, signum: int, frame: FrameType | None) -> None:
        if self.received and not self._raised and not self._blocked:
            self._raised = True
            raise Terminated(self.received[0])

    def block(self) -> None:
        """No handler runs after this returns; one still pending runs (and
        may raise) inside this call. Later signals are ignored: the exit
        status is decided."""
        self._blocked = True
        signal.pthread_sigmask(signal.SIG_BLOCK, [])  # runs a pending handler now
        for sig in SIGNALS:
            signal.signal(sig, signal.SIG_IGN)


def received() -> int:
    """How many signals the command line's watch has recorded (0 without one)."""
    return len(_watch.received) if _watch is not None else 0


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
        # Signals go into the command line's record when there is one.
        self.received: list[int] = _watch.received if _watch is not None else []
        self.grace = grace
        self._armed = False
        self._previous: dict[int, Any] = {}

    @property
    def signum(self) -> int | None:
        return self.received[0] if self.received else None

    def __enter__(self) -> "Interruption":
        global _interruption
        if threading.current_thread() is threading.main_thread():
            _interruption = self
            for sig in SIGNALS:
                self._previous[sig] = signal.signal(sig, self._handle)
            self._previous[signal.SIGALRM] = signal.signal(signal.SIGALRM, self._grace_over)
        return self

    def __exit__(self, *exc: object) -> None:
        global _interruption
        if _interruption is self:
            _interruption = None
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

    def _raise_again(self) -> None:
        if self._previous and self.received:
            self._armed = True
            signal.setitimer(signal.ITIMER_REAL, 0.001)  # _grace_over raises it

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


_previous_unraisablehook = sys.unraisablehook


def _unraisable(info: Any) -> None:
    """A signal's exception raised where Python cannot pass it on (a weakref
    callback or a finaliser that happened to be running) would be printed as
    "Exception ignored" with a traceback, and lost. It is raised again at the
    next opportunity instead, and nothing is printed."""
    error = info.exc_value
    if isinstance(error, Terminated):
        if _watch is not None:
            _watch._raise_again(error.signum)
    elif isinstance(error, Interrupted):
        if _interruption is not None:
            _interruption._raise_again()
    else:
        _previous_unraisablehook(info)
