"""`Client` against a real `qev serve` that follows anvil: the same counts as
the node's logs and as a local store of the same directory, the server's
refusals as ServerError."""

from __future__ import annotations

import http.server
import json
import pathlib
import threading
import time
from collections.abc import Iterator
from datetime import timedelta
from typing import Any

import pytest

import logsvandrel

from .node import Anvil, Child
from .reference import TOPICS, brute_count
from .test_time_series import _brute_series


class Serve(Child):
    """qev serve on 127.0.0.1 with a port of its own choice."""

    def __init__(self, qev: str, datadir: pathlib.Path, node: str, *extra: str) -> None:
        super().__init__(
            [qev, "serve", str(datadir), "--rpc", node, "--listen", "127.0.0.1:0", "--interval", "0.1", *extra],
            stdout=False,
            stop_seconds=20,
        )
        self.url = self.wait_for(r"serving on (http://127\.0\.0\.1:\d+/)", 30, "qev serve", 800).group(1)


@pytest.fixture
def serve(qev: str, anvil: Anvil, datadir: pathlib.Path) -> Iterator[Serve]:
    server = Serve(qev, datadir, anvil.url, "--max-entries", "4")
    try:
        yield server
    finally:
        server.stop()


def test_client_counts_as_the_node_and_the_local_store(
    serve: Serve, anvil: Anvil, datadir: pathlib.Path
) -> None:
    node_logs = anvil.logs()
    height = anvil.height()
    e0, e1 = anvil.emitters
    filters: list[dict[str, Any]] = [
        {},
        {"address": e0},
        {"address": [e0, e1], "topics": [TOPICS[0]]},
        {"topics": [None, [TOPICS[1], TOPICS[2]]]},
        {"topics": [None, None, bytes.fromhex(TOPICS[3][2:])]},
        {"address": e1, "from_block": height // 2, "to_block": height},
        {"from_block": height + 10},
    ]
    with logsvandrel.Client(serve.url) as client:
        deadline = time.monotonic() + 60
        while client.call("eth_blockNumber") != hex(height) or client.logs < len(node_logs):
            assert time.monotonic() < deadline, client.status()
            time.sleep(0.05)
        assert client.blocks == int(node_logs[-1]["blockNumber"], 16) + 1
        remote = [client.count(**f) for f in filters]
        for f, got in zip(filters, remote):
            want = brute_count(node_logs, f.get("address"), f.get("topics"), f.get("from_block", 0), f.get("to_block"))
            assert (got, got.partial) == (want, False), f
        limited = client.count(limit=1)
        assert limited.partial and limited > 1
        remote_series = [client.series(every, **f) for every in (1, 5) for f in filters[:3]]
        for got in remote_series[:3]:  # one block a bucket: each bucket its block's logs
            assert not got.partial and all(b.first_block == b.last_block for b in got)
        assert remote_series[1] == [
            logsvandrel.Bucket(b, b, brute_count(node_logs, e0, None, b, b)) for b in range(height + 1)
        ]

        # Buckets of time, once the server's fetcher has every block's timestamp.
        deadline = time.monotonic() + 60
        while True:
            try:
                remote_time = [client.time_series(every, **f) for every in ("1h", "1d") for f in filters[:3]]
                break
            except logsvandrel.ServerError as e:
                assert "no timestamp yet" in str(e) and time.monotonic() < deadline, e
                time.sleep(0.1)
        headers = [anvil.call("eth_getBlockByNumber", [hex(b), False]) for b in range(height + 1)]
        times = {b: int(h["timestamp"], 16) for b, h in enumerate(headers)}
        for got, f in zip(remote_time[:3], filters[:3]):
            want = _brute_series(node_logs, times, 3600, 0, height, **f)
            assert [(b.start, b.first_block, b.last_block, b.count) for b in got] == want, f
            assert got.every == 3600 and not got.partial and got.total == client.count(**f)
        assert client.time_series("1d", limit=1).partial
        with pytest.raises(ValueError):
            client.time_series(timedelta(minutes=90))  # the server takes whole hours
        assert client.time_series("1h", from_block=height + 10) == []  # past the newest block

        # Threads, each on a connection of its own, count at once.
        results: list[list[int]] = []

        def counts() -> None:
            results.append([client.count(**f) for f in filters for _ in range(5)])

        threads = [threading.Thread(target=counts) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [[n for n in remote for _ in range(5)]] * 4

        with pytest.raises(logsvandrel.ServerError) as e:
            client.count(address=[e0] * 5)  # over the server's --max-entries
        assert e.value.code == -32602 and "more than 4 addresses and topics in one filter" in str(e.value)
        with pytest.raises(logsvandrel.ServerError) as e:
            client.call("no_such_method")
        assert e.value.code == -32601
    with pytest.raises(logsvandrel.ClosedError):
        client.count()
    serve.stop()

    # The same counts from the store itself, with the same calls.
    with logsvandrel.open(datadir) as s:
        assert [s.count(**f) for f in filters] == remote
        assert [s.series(every, **f) for every in (1, 5) for f in filters[:3]] == remote_series
        assert [s.time_series(every, **f) for every in ("1h", "1d") for f in filters[:3]] == remote_time
        local_limited = s.count(limit=1)
        assert (int(local_limited), local_limited.partial) == (int(limited), True)


def test_client_of_no_server_raises_server_error() -> None:
    with logsvandrel.Client("http://127.0.0.1:1/") as client:
        with pytest.raises(logsvandrel.ServerError) as e:
            client.count()
        assert e.value.code is None and "127.0.0.1:1" in str(e.value)
    with pytest.raises(ValueError):
        logsvandrel.Client("ftp://127.0.0.1/")


class _OneAnswerPerConnection(http.server.BaseHTTPRequestHandler):
    """Answers one call on a keep-alive connection, then closes it unasked,
    as a server does with a connection idle past its timeout."""

    protocol_version = "HTTP/1.1"

    def do_POST(self) -> None:  # noqa: N802
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        result = {"count": "0x2a", "partial": False, "fromBlock": "0x0", "toBlock": "0x9"}
        body = json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


def test_a_connection_the_server_closed_is_opened_again() -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _OneAnswerPerConnection)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with logsvandrel.Client(f"http://127.0.0.1:{server.server_address[1]}/") as client:
            assert [client.count(address="0x" + "11" * 20) for _ in range(3)] == [42, 42, 42]
    finally:
        server.shutdown()
        server.server_close()
