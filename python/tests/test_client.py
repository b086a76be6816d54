"""`Client` against a real `qev serve` that follows anvil: the same counts as
the node's logs and as a local store of the same directory, the server's
refusals as ServerError."""

from __future__ import annotations

import pathlib
import re
import subprocess
import tempfile
import time
from collections.abc import Iterator
from typing import Any

import pytest

import logsvandrel

from .node import Anvil
from .reference import TOPICS, brute_count


class Serve:
    """qev serve on 127.0.0.1 with a port of its own choice."""

    def __init__(self, qev: str, datadir: pathlib.Path, node: str, *extra: str) -> None:
        self._err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [qev, "serve", str(datadir), "--rpc", node, "--listen", "127.0.0.1:0", "--interval", "0.1", *extra],
            stdout=subprocess.DEVNULL,
            stderr=self._err,
            stdin=subprocess.DEVNULL,
        )
        deadline = time.monotonic() + 30
        while True:
            self._err.seek(0)
            text = self._err.read().decode("utf-8", "replace")
            m = re.search(r"serving on (http://127\.0\.0\.1:\d+/)", text)
            if m:
                self.url = m.group(1)
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("qev serve did not start: " + text[:800])
            time.sleep(0.05)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._err.close()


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
        local_limited = s.count(limit=1)
        assert (int(local_limited), local_limited.partial) == (int(limited), True)


def test_client_of_no_server_raises_server_error() -> None:
    with logsvandrel.Client("http://127.0.0.1:1/") as client:
        with pytest.raises(logsvandrel.ServerError) as e:
            client.count()
        assert e.value.code is None and "127.0.0.1:1" in str(e.value)
    with pytest.raises(ValueError):
        logsvandrel.Client("ftp://127.0.0.1/")
