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
    ("not a log", "logs item is not object"),
    ({**GOOD, "blockNumber": 16}, "logs item, block_number is not a string"),
    ({k: v for k, v in GOOD.items() if k != "blockNumber"}, "logs item, block_number is not a string"),
    ({**GOOD, "blockNumber": "16"}, 'logs item, block_number "16" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x10\u0000"}, 'logs item, block_number "0x10" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x" + "1" * 17}, "logs item, block_number range error"),
    ({**GOOD, "blockNumber": "0x8000000000000000"}, "logs item, block_number range error"),
    ({**GOOD, "blockNumber": " -0x8000000000000001"}, "logs item, block_number range error"),
    ({**GOOD, "blockNumber": "0x7fffffffffffffffz"}, 'logs item, block_number "0x7fffffffffffffffz" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x" + "0" * 90 + "g"}, 'logs item, block_number "0x' + "0" * 78 + '" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "address": None}, "logs item, address is not a string"),
    ({**GOOD, "address": A[:-1]}, "logs item, address is too short"),
    ({**GOOD, "address": A + "0"}, 'logs item, address is not "0x" and 40 hex digits'),
    ({**GOOD, "address": "1x" + A[2:]}, 'logs item, address is not "0x" and 40 hex digits'),
    ({**GOOD, "topics": T}, "item, topics is not an array"),
    ({**GOOD, "topics": [T] * 5}, "logs item, too many topics"),
    ({**GOOD, "topics": [T, T[:-2]]}, "item, 1 topic is too short"),
    ({**GOOD, "topics": [T, T, 7]}, "item, 2 topic is not a string"),
    ({**GOOD, "topics": ["0x" + "g" * 64]}, 'item, 0 topic is not "0x" and 64 hex digits'),
    ({**GOOD, "logIndex": 3}, "logs item, logIndex is not a string"),
    ({**GOOD, "logIndex": "3"}, 'logs item, logIndex "3" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "logIndex": "0x" + "0" * 80 + "1"}, 'logs item, logIndex "0x' + "0" * 78 + '" is not "0x" and 1 to 16 hex digits'),
    ({**GOOD, "blockNumber": "0x" + "0" * 60 + "1" * 17}, 'logs item, block_number range error'),
]


def qev_import(
    qev: str, datadir: pathlib.Path, tmp_path: pathlib.Path, logs: list[object]
) -> subprocess.CompletedProcess[str]:
    f = tmp_path / "logs.json"
    f.write_text(json.dumps(logs))
    return subprocess.run([qev, "import", str(datadir), str(f)], capture_output=True, text=True, timeout=60)


def test_leading_zeros_are_read_as_by_qev_import(qev: str, tmp_path: pathlib.Path) -> None:
    logs = [
        {**GOOD, "blockNumber": "0x" + "0" * 30 + "1f", "logIndex": "0x" + "0" * 40 + "2"},
        {**GOOD, "blockNumber": "0x0020", "logIndex": "0x0"},
    ]
    tool_dir, own_dir = tmp_path / "tool", tmp_path / "own"
    tool_dir.mkdir()
    own_dir.mkdir()
    r = qev_import(qev, tool_dir, tmp_path, logs)  # type: ignore[arg-type]
    assert r.returncode == 0, r.stderr
    with logsvandrel.open(own_dir) as s:
        assert s.insert(logs).logs == 2
        assert (s.blocks, s.count(from_block=31, to_block=31)) == (33, 1)
    with logsvandrel.open(tool_dir) as tool:
        assert (tool.blocks, tool.count(from_block=31, to_block=31)) == (33, 1)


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


def test_removed_logs_are_left_out_as_by_qev_import(qev: str, tmp_path: pathlib.Path) -> None:
    logs = make_logs(random.Random(5), blocks=60, first=100)
    marked = [dict(log, removed=True) for log in logs[::7]]  # a removed copy does not stand for its log
    given: list[dict[str, Any]] = list(reversed(logs)) + marked  # out of block order
    tool_dir, own_dir = tmp_path / "tool", tmp_path / "own"
    tool_dir.mkdir()
    own_dir.mkdir()
    r = qev_import(qev, tool_dir, tmp_path, given)  # type: ignore[arg-type]
    assert r.returncode == 0, r.stderr
    with logsvandrel.open(own_dir) as s:
        got = s.insert(given)
        assert (got.logs, got.removed, s.logs) == (len(logs), len(marked), len(logs))
        m = re.search(r"imported (\d+) logs of (\d+) blocks", r.stdout)
        assert m and (int(m[1]), int(m[2])) == (got.logs, got.blocks), r.stdout
        assert f"left out {got.removed} removed logs" in r.stdout
        counts = {t: s.count(topics=[t]) for t in TOPICS}
    with logsvandrel.open(tool_dir) as tool:
        assert {t: tool.count(topics=[t]) for t in TOPICS} == counts
    assert counts[TOPICS[0]] == brute_count(logs, topics=[TOPICS[0]])


def test_a_log_index_twice_in_a_block_is_refused_as_by_qev_import(qev: str, tmp_path: pathlib.Path) -> None:
    logs = make_logs(random.Random(6), blocks=40, first=10)
    twice = [log for log in logs if log["logIndex"] == "0x1"]
    given = logs + [twice[3], twice[1], dict(twice[0], removed=True)]  # the removed copy is no repeat
    block = int(str(twice[1]["blockNumber"]), 16)
    why = f"logs item, logIndex 0x1 repeats in block {block}"
    datadir = tmp_path / "store"
    datadir.mkdir()
    r = qev_import(qev, datadir, tmp_path, given)  # type: ignore[arg-type]
    assert r.returncode == 1 and f"answer 1, {why}; nothing imported" in r.stderr, r.stderr
    with logsvandrel.open(datadir) as s:
        with pytest.raises(ValueError) as e:
            s.insert(given)
        assert str(e.value) == why
        assert s.logs == 0
        assert s.insert(logs + [dict(twice[0], removed=True)]).logs == len(logs)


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
