"""`Client`: counts through a running `qev serve`, with the signatures of
`Store.count`, `Store.series` and `Store.time_series`, so that a program switches between a local store and a
server by changing the line that makes one.

Each count is one JSON-RPC call, qev_countLogs (a series qev_countLogsSeries),
with the eth_getLogs filter object plus "limit" (and "every"); arguments are checked here first, in the same
words as for a local store.  Each thread keeps its own keep-alive
connection; a connection the server closed while idle is opened again once.
"""

from __future__ import annotations

import http.client
import json
import threading
import urllib.parse
from collections.abc import Sequence
from datetime import datetime, timezone
from typing import Any

from .errors import ClosedError, ServerError
from .filters import Block, Every, Filter, Values, check, every_blocks, every_seconds, every_text
from .results import Bucket, Count, Series, TimeBucket, TimeSeries

_RETRIED = (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError, http.client.BadStatusLine)


class Client:
    """A client of the qev serve at `url` ("http://127.0.0.1:8547/", or
    https).  `timeout` is in seconds, per request.  Usable from any number
    of threads; a context manager; `close()` is idempotent."""

    def __init__(self, url: str, timeout: float = 60.0) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"url: {url!r} is not an http:// or https:// URL")
        self.url = url
        self._https = parts.scheme == "https"
        self._host = parts.hostname
        self._port = parts.port
        self._path = parts.path or "/"
        self._timeout = timeout
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: list[http.client.HTTPConnection] = []
        self._closed = False
        self._ids = 0

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<logsvandrel.Client {self.url!r}{' closed' if self._closed else ''}>"

    def close(self) -> None:
        """Closes every connection; later calls raise ClosedError."""
        with self._lock:
            self._closed = True
            connections, self._connections = self._connections, []
        for c in connections:
            c.close()

    # ---- transport

    def _connection(self) -> http.client.HTTPConnection:
        c = getattr(self._local, "connection", None)
        if c is None:
            cls = http.client.HTTPSConnection if self._https else http.client.HTTPConnection
            c = cls(self._host, self._port, timeout=self._timeout)
            with self._lock:
                if self._closed:
                    raise ClosedError("the client is closed")
                self._connections.append(c)
            self._local.connection = c
        return c

    def _drop(self, c: http.client.HTTPConnection) -> None:
        c.close()
        self._local.connection = None
        with self._lock:
            if c in self._connections:
                self._connections.remove(c)

    def _post(self, body: bytes) -> tuple[int, bytes]:
        if self._closed:
            raise ClosedError("the client is closed")
        for attempt in (0, 1):
            c = self._connection()
            try:
                c.request("POST", self._path, body, {"Content-Type": "application/json"})
                r = c.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self._drop(c)
                return r.status, data
            except _RETRIED as e:
                self._drop(c)
                if attempt == 1:
                    raise ServerError(f"{self.url}: {e or type(e).__name__}") from e
            except OSError as e:
                self._drop(c)
                raise ServerError(f"{self.url}: {e}") from e
        raise AssertionError("unreachable")

    def call(self, method: str, params: list[Any] | None = None) -> Any:
        """The "result" of one JSON-RPC call; ServerError with the server's
        code and message when it answers an error."""
        with self._lock:
            self._ids += 1
            ident = self._ids
        request = {"jsonrpc": "2.0", "id": ident, "method": method, "params": params or []}
        status, data = self._post(json.dumps(request).encode())
        try:
            answer = json.loads(data)
        except ValueError:
            raise ServerError(f"{self.url}: HTTP {status}: the answer is not JSON", code=status) from None
        if not isinstance(answer, dict):
            raise ServerError(f"{self.url}: HTTP {status}: the answer is not a JSON-RPC object", code=status)
        error = answer.get("error")
        if error is not None:
            if isinstance(error, dict):
                raise ServerError(f"{method}: {error.get('message')}", code=error.get("code"))
            raise ServerError(f"{method}: {error}", code=status)
        if status != 200 or "result" not in answer:
            raise ServerError(f"{self.url}: HTTP {status}: no result", code=status)
        return answer["result"]

    # ---- counting

    def count(
        self,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> Count:
        """As `Store.count`, on the server's store: `to_block` None is the
        newest block the server has indexed.  Raises ValueError or TypeError
        for a bad argument before anything is sent, ServerError when the
        server refuses the filter (one of its limits) or cannot be reached."""
        result = self.call("qev_countLogs", [_filter_object(check(address, topics, from_block, to_block, limit))])
        return Count(int(result["count"], 16), partial=bool(result["partial"]))

    def series(
        self,
        every: int,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> Series:
        """As `Store.series`, on the server's store (qev_countLogsSeries): the
        buckets of `every` blocks, the last one cut at the newest block the
        server has indexed.  The server bounds the number of buckets (its
        --max-buckets): more raise ServerError."""
        width = every_blocks(every)
        request = _filter_object(check(address, topics, from_block, to_block, limit))
        request["every"] = hex(width)
        result = self.call("qev_countLogsSeries", [request])
        buckets = [Bucket(*_span(b)) for b in result["buckets"]]
        return Series(buckets, partial=bool(result["partial"]))

    def time_series(
        self,
        every: Every,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> TimeSeries:
        """As `Store.time_series`, on the server's store (qev_countLogsSeries
        with "every" as "1d"): `every` a whole number of hours, days or weeks
        (ValueError otherwise, before anything is sent).  A range with a block
        whose timestamp the server does not know yet, or more buckets than
        its --max-buckets, raise ServerError with its reason."""
        seconds = every_seconds(every)
        request = _filter_object(check(address, topics, from_block, to_block, limit))
        request["every"] = every_text(seconds)
        result = self.call("qev_countLogsSeries", [request])
        buckets = [TimeBucket(_time(b["start"]), *_span(b)) for b in result["buckets"]]
        return TimeSeries(buckets, seconds, partial=bool(result["partial"]))

    def status(self) -> dict[str, Any]:
        """The server's qev_status: its indexed block, the node's height, the
        store's counters and the fetcher's state, as the server answers."""
        result = self.call("qev_status")
        if not isinstance(result, dict):
            raise ServerError(f"qev_status: the result is not an object: {result!r}")
        return result

    @property
    def blocks(self) -> int:
        """The server's store's blocks count."""
        return int(self.status()["blocks"], 16)

    @property
    def logs(self) -> int:
        """The server's store's logs count."""
        return int(self.status()["logs"], 16)


def _filter_object(f: Filter) -> dict[str, Any]:
    o: dict[str, Any] = {"fromBlock": hex(f.from_block), "toBlock": "latest" if f.to_block is None else hex(f.to_block)}
    if f.addresses:
        o["address"] = list(f.addresses)
    last = max((k for k in range(4) if f.topics[k]), default=-1)
    if last >= 0:
        o["topics"] = [list(f.topics[k]) if f.topics[k] else None for k in range(last + 1)]
    if f.limit:
        o["limit"] = f.limit
    return o


def _span(bucket: dict[str, Any]) -> tuple[int, int, int]:
    """A bucket's first block, last block and count, as the server gives
    them in hex."""
    return int(bucket["fromBlock"], 16), int(bucket["toBlock"], 16), int(bucket["count"], 16)


def _time(text: str) -> datetime:
    """A bucket's start as the server gives it, "2024-01-01T00:00:00Z"."""
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
