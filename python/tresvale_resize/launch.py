"""The console script's first steps, before anything heavy is imported.

A SIGINT or SIGTERM while the interpreter starts or the modules load ends
the process by that signal (nothing has been done yet); from then on the
command line's one signal watch (``signals.Watch``) records them. Standard
streams that are closed are opened on /dev/null first, so that no file the
tool opens can take their place and receive its messages."""

from __future__ import annotations

import signal

# First of all, before any other import: until the command line's watch
# records them, SIGINT ends the process by that signal, as SIGTERM does,
# rather than as a KeyboardInterrupt with a traceback from whatever module
# happens to be loading. This module is imported only as the entry point.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import os  # noqa: E402
import sys  # noqa: E402

__all__ = ["console"]


def _open_standard_streams() -> None:
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            try:
                null = os.open(os.devnull, os.O_RDWR)
            except OSError:
                continue
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")
    if sys.stdout is None:
        sys.stdout = open(os.devnull, "w")


def console() -> int:
    """The console script: exit status 0, 1 (some file failed), 2 (usage),
    130 or 143 (interrupted), never a traceback."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # again: launch may have been imported earlier
    _open_standard_streams()
    from .signals import Watch

    watch = Watch()
    status: int | None = None
    error: BaseException | None = None
    try:
        watch.install()
        from .cli import main

        status = main(watch=watch)
    except SystemExit as exc:  # argparse: usage errors, --help, --version
        status = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 2)
    except BaseException as exc:
        error = exc
    try:
        watch.block()  # a signal still pending is taken here, and none after
    except BaseException as exc:
        error = error or exc
    return _status(watch, status, error)


def _status(watch: object, status: int | None, error: BaseException | None) -> int:
    from .messages import INTERNAL_ERROR, PROGRAM, emit, one_line
    from .signals import exit_status

    signum = getattr(watch, "signum", None)
    if signum is None and isinstance(error, KeyboardInterrupt):
        signum = signal.SIGINT
    run = getattr(watch, "run", None)
    if signum is not None:
        return run.interrupted(signum) if run is not None else exit_status(signum)
    if error is not None:
        emit(f"{PROGRAM}: " + INTERNAL_ERROR.format(what=one_line(f"{type(error).__name__}: {error}")))
        return 1
    return 0 if status is None else status
