"""The fetcher driven from Python against anvil: the store follows the node,
its counts equal the node's logs, its chain is recorded, and a node of
another chain is refused."""

from __future__ import annotations

import logging
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import logsvandrel

from .node import Anvil
from .reference import TOPICS, brute_count




def wait_caught_up(s: logsvandrel.Store, height: int, seconds: float = 60) -> logsvandrel.FetcherState:
    deadline = time.monotonic() + seconds
    while True:
        state = s.fetcher_state()
        if state.caught_up and state.next > height:
            return state
        assert time.monotonic() < deadline, f"the fetcher did not catch up: {state}"
        time.sleep(0.05)


def test_the_fetcher_follows_anvil(anvil: Anvil, datadir: pathlib.Path, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="logsvandrel")
    node_logs = anvil.logs()
    height = anvil.height()
    assert len(node_logs) > 20
    e0, e1 = anvil.emitters
    filters = [
        {},
        {"address": e0},
        {"address": [e0, e1], "topics": [TOPICS[0]]},
        {"topics": [None, [TOPICS[1], TOPICS[2]]]},
        {"address": e1, "from_block": height // 2, "to_block": height},
    ]
    with logsvandrel.open(datadir) as s:
        s.check_chain(anvil.url)
        chain = s.chain_state()
        assert chain.has_identity and chain.chain_id == anvil.chain_id
        assert chain.genesis_hash == anvil.call("eth_getBlockByNumber", ["0x0", False])["hash"]
        assert not s.fetcher_state().running
        s.set_upstream(anvil.url)
        s.update_height(height)
        state = wait_caught_up(s, height)
        assert state.running and state.failures == 0 and state.last_failure == ""
        assert state.logs_delivered == len(node_logs)
        assert s.logs == len(node_logs)
        for f in filters:
            want = brute_count(node_logs, f.get("address"), f.get("topics"), f.get("from_block", 0), f.get("to_block"))
            assert s.count(**f) == want, f
        # The fetcher is the writer now.
        with pytest.raises(logsvandrel.BusyError) as e:
            s.insert([{"blockNumber": hex(height + 5), "address": e0, "topics": []}])
        assert "insert refused: the store's fetcher inserts" in str(e.value)
        with pytest.raises(logsvandrel.BusyError):
            s.rollback(1)
        with pytest.raises(logsvandrel.BusyError):
            s.set_start(0)
        assert s.chain_state().hashes > 0
    assert s.closed
    # The fetcher's progress lines came from its own thread, into logging.
    progress = [r for r in caplog.records if r.name == "logsvandrel" and r.levelno == logging.INFO]
    assert progress and all(r.getMessage().startswith("INFO [src/") for r in progress)
    assert {r.thread for r in progress} - {threading.main_thread().ident}


def test_a_node_of_another_chain_is_refused(anvil: Anvil, datadir: pathlib.Path) -> None:
    other = Anvil(os.environ["QEV_ANVIL"], ["--chain-id", str(anvil.chain_id + 1)])
    try:
        with logsvandrel.open(datadir) as s:
            s.check_chain(anvil.url)
            with pytest.raises(logsvandrel.NodeError) as e:
                s.check_chain(other.url)
            assert e.value.line is not None and "chain refused" in e.value.line
            assert s.chain_state().chain_id == anvil.chain_id
    finally:
        other.stop()


EXIT_OPEN = """
import sys, threading, logsvandrel
store = logsvandrel.open(sys.argv[1])
store.set_upstream(sys.argv[2])
store.update_height(int(sys.argv[3]))
def count():
    while True:
        store.count(topics=[None, "0x" + "33" * 32])
threading.Thread(target=count, daemon=True).start()
while store.fetcher_state().logs_delivered == 0:
    pass
print("exiting", flush=True)
"""


def test_exit_with_an_open_store_and_a_running_fetcher_is_clean(anvil: Anvil, datadir: pathlib.Path) -> None:
    # The store is neither closed nor collected by the program: the
    # interpreter closes it at exit, while a daemon thread counts.
    r = subprocess.run(
        [sys.executable, "-c", EXIT_OPEN, str(datadir), anvil.url, str(anvil.height())],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=pathlib.Path(__file__).parents[1],
    )
    assert (r.returncode, r.stdout) == (0, "exiting\n"), r.stderr
    with logsvandrel.open(datadir) as s:  # closed and freed: the directory opens again
        assert s.logs > 0
