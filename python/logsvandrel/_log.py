"""The library's diagnostic lines, routed through qev_set_log to the logger
"logsvandrel": ERR lines at level ERROR, INFO lines (the fetcher's progress)
at level INFO, each message the whole line without its line end.

The library calls the function on the thread that reports: a host thread
inside a library call, or a store's fetcher thread.  So the ERR lines of a
call made by this package are also kept per thread while the call runs
(`capture`), and the last of them goes into the exception of a failed call.

The routing is for the whole process: once the package has loaded the
library, the lines of every user of it in this process go to logging.  At
interpreter exit, after the open stores are closed, the library is given
back its standard streams, so that no line reaches Python while it shuts
down.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import threading
from collections.abc import Iterator
from contextlib import contextmanager

LOG_ERR = 1  # QEV_LOG_ERR
LOG_INFO = 2  # QEV_LOG_INFO
LOG_ALL = 3  # QEV_LOG_ALL

logger = logging.getLogger("logsvandrel")

_local = threading.local()
_callback = None  # the ctypes function object, kept alive while the library may call it


def _receive(level: int, line: bytes | None, _data: object) -> None:
    # Runs inside the library, which cannot take a Python exception.
    try:
        text = (line or b"").decode("utf-8", "replace").rstrip("\r\n")
        if level == LOG_ERR:
            kept = getattr(_local, "lines", None)
            if kept is not None:
                kept.append(text)
        logger.log(logging.ERROR if level == LOG_ERR else logging.INFO, "%s", text)
    except BaseException:  # noqa: BLE001
        pass


def install(lib: ctypes.CDLL) -> None:
    """Routes the library's lines to logging, and back to the streams at exit."""
    global _callback
    from ._lib import LogFn

    _callback = LogFn(_receive)
    lib.qev_set_log(_callback, None, LOG_ALL)

    def restore() -> None:
        lib.qev_set_log(LogFn(), None, LOG_ALL)  # a null function: the standard streams

    atexit.register(restore)


@contextmanager
def capture() -> Iterator[list[str]]:
    """The ERR lines the library writes on this thread inside the block."""
    outer = getattr(_local, "lines", None)
    lines: list[str] = []
    _local.lines = lines
    try:
        yield lines
    finally:
        _local.lines = outer
