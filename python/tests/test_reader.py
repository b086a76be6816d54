"""A reader opened from Python beside a writer in another process: it counts
what the writer published, before and after the writer's rollback, and
refuses every writer call."""

from __future__ import annotations

import pathlib
import random
import subprocess
import sys
from collections.abc import Callable

import pytest

import logsvandrel
from logsvandrel._lib import library

from .reference import ADDRESSES, TOPICS, brute_count, make_logs

pytestmark = pytest.mark.skipif(
    not hasattr(library(), "qev_open_reader"), reason="this library has no qev_open_reader yet"
)

# The writer: inserts the logs of a file, says so, then rolls back to the
# block it is sent, and says so; exits at the end of its input.
WRITER = """
import json, sys, logsvandrel
with logsvandrel.open(sys.argv[1]) as store:
    store.insert(json.load(open(sys.argv[2])))
    print("inserted", flush=True)
    store.rollback(int(sys.stdin.readline()))
    print("cut", flush=True)
    sys.stdin.readline()
"""


def test_a_reader_counts_what_the_writer_publishes(datadir: pathlib.Path, tmp_path: pathlib.Path) -> None:
    import json

    logs = make_logs(random.Random(30), blocks=300)
    first = [log for log in logs if int(str(log["blockNumber"]), 16) <= 150]
    with logsvandrel.open(datadir) as s:
        s.insert(first)
    rest = tmp_path / "rest.json"
    rest.write_text(json.dumps(logs[len(first) :]))
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, str(datadir), str(rest)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        cwd=pathlib.Path(__file__).parents[1],
    )
    assert writer.stdin is not None and writer.stdout is not None
    try:
        with logsvandrel.Store.open_reader(datadir) as reader:
            assert reader.read_only and "open for reading" in repr(reader)
            assert writer.stdout.readline() == "inserted\n"
            filters = [{}, {"address": ADDRESSES[0]}, {"topics": [TOPICS[0], None, TOPICS[1]]}]
            for f in filters:
                assert reader.count(**f) == brute_count(logs, f.get("address"), f.get("topics")), f
            writer.stdin.write("200\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "cut\n"
            for f in filters:
                assert reader.count(**f) == brute_count(logs, f.get("address"), f.get("topics"), 0, 200), f
            assert reader.series(50).total == brute_count(logs, to_block=200)
            refused: list[Callable[[], object]] = [
                lambda: reader.insert([{"blockNumber": "0x1000", "address": ADDRESSES[0], "topics": []}]),
                lambda: reader.rollback(10),
                lambda: reader.set_upstream("http://127.0.0.1:1/"),
                lambda: reader.update_height(5),
            ]
            for call in refused:
                with pytest.raises(logsvandrel.ReadOnlyError) as e:
                    call()
                assert e.value.line is not None and "refused: the store is open for reading only" in e.value.line
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.wait(30) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
