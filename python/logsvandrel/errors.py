"""The exceptions: one base class, `Error`, and one subclass per status code
of the library (QEV_ERR_LIMIT is `LimitError`, QEV_ERR_DATADIR
`DatadirError`, and so on), plus the failures that have no status: a closed
store, a library that cannot be found, a server that refuses a call.

A status exception carries the code (`status`), the library's message of it
(`reason`, from qev_strerror) and the last ERR line the library wrote on the
calling thread during the failed call (`line`, without its line end; None
when the call wrote none), so that the cause the library names reaches the
program and not only the log.

A status the package does not know yet (a newer library) raises
`StatusError` itself, with its code and the library's message.
"""

from __future__ import annotations

from typing import ClassVar

__all__ = [
    "AllocError",
    "ArgumentError",
    "BusyError",
    "ClosedError",
    "CurlError",
    "DatadirError",
    "Error",
    "IoError",
    "LibraryNotFoundError",
    "LimitError",
    "NoTimeError",
    "NodeError",
    "QueryTooLargeError",
    "ReadOnlyError",
    "RefusedError",
    "ServerError",
    "StatusError",
    "UnknownError",
    "UpstreamError",
    "status_class",
]


class Error(Exception):
    """Base class of every exception of this package."""

    status: int | None
    """The library's status code, or None for a failure that has none."""
    line: str | None
    """The library's last ERR line of the failed call, without its line end."""

    def __init__(self, message: str, *, status: int | None = None, line: str | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.line = line

    @property
    def detail(self) -> str | None:
        """The message part of `line` (after its "ERR [file:line -> function]:" prefix)."""
        if self.line is None:
            return None
        _, tab, rest = self.line.partition("\t")
        return rest if tab else self.line


class StatusError(Error):
    """A call returned a status other than QEV_OK; subclassed once per status."""

    code: ClassVar[int]
    _by_status: ClassVar[dict[int, type[StatusError]]] = {}

    reason: str
    """qev_strerror's message of the status."""

    def __init_subclass__(cls, status: int, **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        cls.code = status
        StatusError._by_status[status] = cls

    def __init__(self, message: str, *, status: int, reason: str, line: str | None = None) -> None:
        super().__init__(message, status=status, line=line)
        self.reason = reason


# One line per status of include/logsvandrel.h, named for its constant; the
# header says when each one comes.
class LimitError(StatusError, status=1): """QEV_ERR_LIMIT: a count query exceeded its limit."""  # noqa: E701
class DatadirError(StatusError, status=2): """QEV_ERR_DATADIR: the data directory cannot be resolved."""  # noqa: E701
class UpstreamError(StatusError, status=3): """QEV_ERR_UPSTREAM: the node URL is refused."""  # noqa: E701
class QueryTooLargeError(StatusError, status=4): """QEV_ERR_QUERY_TOO_LARGE: a query over 4 MiB."""  # noqa: E701
class NodeError(StatusError, status=5): """QEV_ERR_NODE: the node's answer is refused."""  # noqa: E701
class AllocError(StatusError, status=6): """QEV_ERR_ALLOC: a memory allocation failed."""  # noqa: E701
class IoError(StatusError, status=7): """QEV_ERR_IO: a file or manifest operation failed."""  # noqa: E701
class CurlError(StatusError, status=8): """QEV_ERR_CURL: a libcurl call or transfer failed."""  # noqa: E701
class UnknownError(StatusError, status=9): """QEV_ERR_UNKNOWN: internal inconsistency, anything else."""  # noqa: E701
class BusyError(StatusError, status=10): """QEV_ERR_BUSY: the store has another writer (its fetcher, or another store on the directory)."""  # noqa: E701
class RefusedError(StatusError, status=11): """QEV_ERR_REFUSED: the store refuses the change."""  # noqa: E701
class ArgumentError(StatusError, status=12): """QEV_ERR_ARGUMENT: an argument is out of its range."""  # noqa: E701
class ReadOnlyError(StatusError, status=13): """QEV_ERR_READ_ONLY: the store is open for reading only."""  # noqa: E701
class NoTimeError(StatusError, status=14): """QEV_ERR_NO_TIME: a block of the range has no timestamp."""  # noqa: E701

class ClosedError(Error):
    """A call on a store (or client) that is closed or being closed."""


class LibraryNotFoundError(Error, OSError):
    """liblogsvandrel.so.1 cannot be found or loaded; the message says where it looked."""

    tried: list[str]

    def __init__(self, message: str, *, tried: list[str]) -> None:
        Error.__init__(self, message)
        self.tried = tried


class ServerError(Error):
    """A qev serve refused or failed a call, or could not be reached.

    `code` is the JSON-RPC error code, or the HTTP status of an answer that
    is not JSON-RPC, or None when the server could not be reached."""

    code: int | None

    def __init__(self, message: str, *, code: int | None = None) -> None:
        super().__init__(message)
        self.code = code


def status_class(status: int) -> type[StatusError]:
    """The exception class of a status code (`StatusError` for one unknown here)."""
    return StatusError._by_status.get(status, StatusError)


def status_error(status: int, reason: str, call: str, line: str | None) -> Error:
    """The exception of a failed call: "call: reason (the line's message)"."""
    cls = StatusError._by_status.get(status, StatusError)
    message = f"{call}: {reason}"
    if line is not None:
        _, tab, rest = line.partition("\t")
        message += f" ({rest if tab else line})"
    return cls(message, status=status, reason=reason, line=line)
