"""Exceptions: one class per status of the header, each raised by a real
failure with the library's line of its cause; the closed store; the
library's lines in logging; a library that cannot be found."""

from __future__ import annotations

import gc
import http.server
import json
import logging
import os
import pathlib
import random
import re
import subprocess
import sys
import threading
from collections.abc import Iterator

import pytest

import logsvandrel
from logsvandrel._lib import strerror

from .conftest import ROOT
from .reference import make_logs


def header_statuses() -> dict[str, int]:
    text = (ROOT / "include" / "logsvandrel.h").read_text()
    return {m[1]: int(m[2]) for m in re.finditer(r"\bQEV_ERR_(\w+)\s*=\s*(\d+)", text)}


def test_every_status_of_the_header_has_its_class() -> None:
    statuses = header_statuses()
    assert statuses, "no QEV_ERR_ constants found in the header"
    for name, code in statuses.items():
        cls = logsvandrel.status_class(code)
        assert cls is not logsvandrel.StatusError, f"QEV_ERR_{name} ({code}) has no exception class"
        assert cls.__name__ == "".join(w.capitalize() for w in name.split("_")) + "Error"
        assert getattr(logsvandrel, cls.__name__) is cls
        assert issubclass(cls, logsvandrel.Error)
        assert strerror(code) != "ok"
    unknown = max(statuses.values()) + 1
    assert logsvandrel.status_class(unknown) is logsvandrel.StatusError


class _Answers(http.server.BaseHTTPRequestHandler):
    """A node that answers every call with a result that is no chain id."""

    def do_POST(self) -> None:  # noqa: N802
        request = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        body = json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": "not a chain id"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


@pytest.fixture
def bad_node() -> Iterator[str]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Answers)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


def _store_of_300_blocks(datadir: pathlib.Path) -> logsvandrel.Store:
    s = logsvandrel.open(datadir)
    s.insert(make_logs(random.Random(3), blocks=300))
    return s


def test_failures_raise_their_status_class_with_the_library_line(
    datadir: pathlib.Path, tmp_path: pathlib.Path, bad_node: str
) -> None:
    # (what fails, exception class, a part of the library's line)
    cases: list[tuple[str, type[logsvandrel.StatusError], str]] = []

    def expect(name: str, cls: type[logsvandrel.StatusError], line_part: str, fn: object) -> None:
        with pytest.raises(logsvandrel.Error) as e:
            fn()  # type: ignore[operator]
        err = e.value
        assert type(err) is cls, (name, err)
        assert err.status == cls.code, name
        assert err.reason == strerror(cls.code), name  # type: ignore[attr-defined]
        assert err.line is not None and line_part in err.line, (name, err.line)
        assert err.line.startswith("ERR [src/"), (name, err.line)
        assert err.detail is not None and err.detail in str(err), name
        cases.append((name, cls, line_part))

    missing = tmp_path / "missing"
    expect("no directory", logsvandrel.DatadirError, "datadir's realpath", lambda: logsvandrel.open(missing))
    damaged = tmp_path / "damaged"
    damaged.mkdir()
    (damaged / "toc.txt").write_text("these are no counters\n")
    expect("damaged manifest", logsvandrel.IoError, "manifest", lambda: logsvandrel.open(damaged))

    with _store_of_300_blocks(datadir) as s:
        expect("in use", logsvandrel.BusyError, "in use by another store", lambda: logsvandrel.open(datadir))
        expect("rollback too deep", logsvandrel.RefusedError, "rollback to block 10 refused", lambda: s.rollback(10))
        expect("start too late", logsvandrel.RefusedError, "start refused: the store holds blocks", lambda: s.set_start(5))
        far = [{"blockNumber": hex((1 << 63) - 1), "address": "0x" + "11" * 20, "topics": []}]
        expect("beyond the page tables", logsvandrel.UnknownError, "beyond the store's page tables", lambda: s.insert(far))
        expect("not http", logsvandrel.UpstreamError, "url error", lambda: s.set_upstream("ftp://127.0.0.1/"))
        expect("no node", logsvandrel.CurlError, "eth_chainId: Couldn't connect to server", lambda: s.check_chain("http://127.0.0.1:1/"))
        expect("not a chain id", logsvandrel.NodeError, "eth_chainId", lambda: s.check_chain(bad_node))
        # The store is as it was.
        assert s.blocks == 301 and not s.chain_state().has_identity
    assert {c for _, c, _ in cases} >= {
        logsvandrel.DatadirError,
        logsvandrel.IoError,
        logsvandrel.UnknownError,
        logsvandrel.UpstreamError,
        logsvandrel.CurlError,
        logsvandrel.NodeError,
        logsvandrel.RefusedError,
    }


def test_lines_of_the_library_reach_logging(datadir: pathlib.Path, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.INFO, logger="logsvandrel"):
        with pytest.raises(logsvandrel.DatadirError):
            logsvandrel.open(datadir / "nothing")
    records = [r for r in caplog.records if r.name == "logsvandrel"]
    assert records and records[-1].levelno == logging.ERROR
    assert "datadir's realpath" in records[-1].getMessage()
    assert not records[-1].getMessage().endswith("\n")


def test_a_closed_store_refuses_every_call(datadir: pathlib.Path) -> None:
    s = logsvandrel.open(datadir)
    s.close()
    s.close()  # idempotent
    assert s.closed
    calls = [
        lambda: s.count(),
        lambda: s.blocks,
        lambda: s.logs,
        lambda: s.insert(make_logs(random.Random(1), 3)),
        lambda: s.rollback(0),
        lambda: s.update_height(5),
        lambda: s.fetcher_state(),
        lambda: s.chain_state(),
        lambda: s.set_upstream("http://127.0.0.1:1/"),
    ]
    for call in calls:
        with pytest.raises(logsvandrel.ClosedError):
            call()
    with logsvandrel.open(datadir) as again:  # the directory is free again
        assert again.blocks == 0
    assert again.closed


def test_a_store_dropped_without_close_is_closed(datadir: pathlib.Path) -> None:
    s = logsvandrel.open(datadir)
    s.insert(make_logs(random.Random(2), 10))
    del s
    gc.collect()
    with logsvandrel.open(datadir) as again:  # the first one let the directory go
        assert again.logs > 0


FORKED = """
import os, sys, logsvandrel
store = logsvandrel.open(sys.argv[1])
want = store.count()
pid = os.fork()
if pid == 0:
    try:
        store.count()
        print("child counted")
    except logsvandrel.ClosedError as e:
        print("child refused:", e)
    sys.exit(0)  # a normal exit: the child's finalizers run
_, status = os.waitpid(pid, 0)
print("child status", status, flush=True)
assert store.count() == want
store.close()
with logsvandrel.open(sys.argv[1]) as again:
    print("reopened", again.count() == want)
"""


def test_a_forked_child_neither_uses_nor_frees_the_parents_store(datadir: pathlib.Path) -> None:
    with logsvandrel.open(datadir) as s:
        s.insert(make_logs(random.Random(4), 50))
    r = subprocess.run(
        [sys.executable, "-c", FORKED, str(datadir)], capture_output=True, text=True, timeout=60, cwd=ROOT / "python"
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("child refused: the store was opened in process "), lines
    assert lines[1:] == ["child status 0", "reopened True"], lines


def test_a_library_that_cannot_be_found_says_where_it_looked(tmp_path: pathlib.Path) -> None:
    program = "import logsvandrel\ntry:\n    logsvandrel.open('.')\nexcept logsvandrel.LibraryNotFoundError as e:\n    print(e)\n"
    env = dict(os.environ, LOGSVANDREL_LIBRARY=str(tmp_path / "nothing.so"))
    r = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, cwd=ROOT / "python")
    assert r.returncode == 0, r.stderr
    assert f"LOGSVANDREL_LIBRARY={tmp_path / 'nothing.so'} cannot be loaded" in r.stdout
    env.pop("LOGSVANDREL_LIBRARY")
    env["LD_LIBRARY_PATH"] = str(tmp_path)
    r = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, cwd=ROOT / "python")
    assert r.returncode == 0, r.stderr
    if "was not found" in r.stdout:  # unless the machine has the library installed
        assert "liblogsvandrel.so.1 was not found" in r.stdout
        assert "the dynamic loader's search path" in r.stdout and "/usr/local/lib/liblogsvandrel.so.1" in r.stdout
