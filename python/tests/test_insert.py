"""insert() takes eth_getLogs dicts with `qev import`'s checks, in its words;
what it leaves out; the store's newest block; rollback."""

from __future__ import annotations

import json
import pathlib
import random
import re
import subprocess
from typing import Any

import pytest

import logsvandrel

from .reference import ADDRESSES, TOPICS, brute_count, make_logs

A, T = ADDRESSES[0], TOPICS[0]
GOOD: dict[str, Any] = {"blockNumber": "0x10", "address": A, "topics": [T], "logIndex": "0x0"}

# (a log that qev import refuses, what is wrong with it)
BAD_LOGS: list[tuple[object, str]] = [
    ("not a log", "is not an object"),
    ({**GOOD, "blockNumber": 16}, "blockNumber is missing or not a string"),
    ({k: v for k, v in GOOD.items() if k != "blockNumber"}, "blockNumber is missing or not a string"),
    ({**GOOD, "blockNumber": "16"}, 'blockNumber "16" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x" + "1" * 17}, 'blockNumber "0x' + "1" * 17 + '" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x8000000000000000"}, "blockNumber 0x8000000000000000 is beyond 0x7fffffffffffffff"),
    ({**GOOD, "address": A[:-1]}, 'address is not "0x" and 40 hex digits'),
    ({**GOOD, "topics": T}, "topics is missing or not an array"),
    ({**GOOD, "topics": [T] * 5}, "has more than 4 topics"),
    ({**GOOD, "topics": [T, T[:-2]]}, 'topic 1 is not "0x" and 64 hex digits'),
    ({**GOOD, "logIndex": 3}, 'logIndex is not "0x" and 1 to 16 hex digits'),
]


def qev_import(qev: str, datadir: pathlib.Path, tmp_path: pathlib.Path, logs: list[object]) -> subprocess.CompletedProcess[str]:
    f = tmp_path / "logs.json"
    f.write_text(json.dumps(logs))
    return subprocess.run([qev, "import", str(datadir), str(f)], capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("bad,fault", BAD_LOGS)
def test_a_bad_log_is_refused_as_qev_import_refuses_it(
    qev: str, tmp_path: pathlib.Path, bad: object, fault: str
) -> None:
    logs = [GOOD, bad]
    datadir = tmp_path / "store"
    datadir.mkdir()
    r = qev_import(qev, datadir, tmp_path, logs)
    assert r.returncode == 1 and f"log 2: {fault}; nothing imported" in r.stderr, r.stderr
    with logsvandrel.open(datadir) as s:
        with pytest.raises(ValueError) as e:
            s.insert(logs)
        assert str(e.value) == f"log 2: {fault}"
        assert s.logs == 0  # nothing stored


def test_removed_and_repeated_logs_are_left_out_as_by_qev_import(qev: str, tmp_path: pathlib.Path) -> None:
    logs = make_logs(random.Random(5), blocks=60, first=100)
    marked = [dict(log, removed=True) for log in logs[::7]]
    given: list[dict[str, Any]] = list(reversed(logs)) + logs[:9] + marked  # out of order, repeats
    tool_dir, own_dir = tmp_path / "tool", tmp_path / "own"
    tool_dir.mkdir()
    own_dir.mkdir()
    r = qev_import(qev, tool_dir, tmp_path, given)  # type: ignore[arg-type]
    assert r.returncode == 0, r.stderr
    with logsvandrel.open(own_dir) as s:
        got = s.insert(given)
        assert got.removed == len(marked)
        # A removed copy of a log does not stand for it; a repeat of a kept one is left out.
        assert got.repeated == 9
        assert got.logs == len(logs) and s.logs == len(logs)
        m = re.search(r"imported (\d+) logs of (\d+) blocks", r.stdout)
        assert m and (int(m[1]), int(m[2])) == (got.logs, got.blocks), r.stdout
        assert f"left out {got.removed} removed logs, {got.repeated} repeated logs" in r.stdout
        counts = {t: s.count(topics=[t]) for t in TOPICS}
    with logsvandrel.open(tool_dir) as tool:
        assert {t: tool.count(topics=[t]) for t in TOPICS} == counts
    assert counts[TOPICS[0]] == brute_count(logs, topics=[TOPICS[0]])


def test_the_newest_block_cannot_be_added_to(qev: str, tmp_path: pathlib.Path) -> None:
    datadir = tmp_path / "store"
    datadir.mkdir()
    with logsvandrel.open(datadir) as s:
        s.insert([GOOD])
        for block, why in [
            (0x10, "block 16 is the store's newest block, which cannot be added to; nothing inserted"),
            (0x0F, "block 15 is older than the store's newest block 16; nothing inserted"),
        ]:
            with pytest.raises(ValueError) as e:
                s.insert([{**GOOD, "blockNumber": hex(block), "logIndex": "0x1"}])
            assert str(e.value) == why
        assert s.insert([]).logs == 0
        assert s.insert([{**GOOD, "blockNumber": "0x11"}]).logs == 1
    r = qev_import(qev, datadir, tmp_path, [{**GOOD, "blockNumber": "0x11", "logIndex": "0x1"}])
    assert "block 17 is the store's newest block, which cannot be added to; nothing imported" in r.stderr


def test_rollback_cuts_the_newest_blocks(datadir: pathlib.Path) -> None:
    logs = make_logs(random.Random(8), blocks=200)
    with logsvandrel.open(datadir) as s:
        s.insert(logs)
        s.rollback(150)
        assert s.blocks <= 151
        assert s.count() == brute_count(logs, to_block=150)
        assert s.count(address=ADDRESSES[0]) == brute_count(logs, address=ADDRESSES[0], to_block=150)
        again = [log for log in logs if int(str(log["blockNumber"]), 16) > 150]
        s.insert(again)
        assert s.count() == len(logs)
