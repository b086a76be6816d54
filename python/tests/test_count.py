"""Counts from Python against the brute force and against `qev count`, over a
store built through the package; the limit; argument checks."""

from __future__ import annotations

import json
import pathlib
import shutil
import subprocess
from collections.abc import Iterator
from typing import Any

import pytest

import logsvandrel
from logsvandrel.filters import block_number

from .reference import ADDRESSES, TOPICS, brute_count, brute_limited

A, T = ADDRESSES, TOPICS
ZERO_TOPIC = "0x" + "00" * 32
ABSENT = "0x" + "ab" * 20

# (name, count's keyword arguments)
FILTERS: list[tuple[str, dict[str, Any]]] = [
    ("everything", {}),
    ("popular address", {"address": A[0]}),
    ("rare address", {"address": A[4]}),
    ("two addresses", {"address": [A[1], A[3]]}),
    ("absent address", {"address": ABSENT}),
    ("topic 0", {"topics": [T[0]]}),
    ("topic 1 only", {"topics": [None, T[1]]}),
    ("alternatives at two positions", {"topics": [[T[0], T[2]], None, [T[1], T[5]]]}),
    ("address and topics", {"address": [A[0], A[2]], "topics": [T[0], T[0]]}),
    ("all four positions", {"topics": [T[0], T[0], T[0], T[0]]}),
    ("absent topic 3 is the zero topic", {"topics": [None, None, None, ZERO_TOPIC]}),
    ("bytes values", {"address": bytes.fromhex(A[1][2:]), "topics": [bytes.fromhex(T[0][2:])]}),
    ("upper-case hex digits", {"address": "0x" + A[2][2:].upper(), "topics": ["0x" + T[1][2:].upper()]}),
    ("a range", {"address": A[0], "from_block": 100, "to_block": 250}),
    ("one block", {"from_block": 77, "to_block": 77}),
    ("range past the newest block", {"topics": [T[0]], "from_block": 390, "to_block": 10**12}),
    ("range above the store", {"from_block": 10**6}),
    ("hex block numbers", {"from_block": "0x10", "to_block": "200"}),
    # Longer lists go into the query record another way than a few values.
    ("many addresses", {"address": [f"0x{i:040x}" for i in range(10)] + A[1:]}),
    ("many topics at one position", {"topics": [None, [f"0x{i:064x}" for i in range(1, 12)] + T[:3]]}),
    ("many values as bytes", {"address": [bytes.fromhex(a[2:]) for a in A[:3]] + [bytes(20)] * 9}),
]


@pytest.fixture(scope="module")
def built(tmp_path_factory: pytest.TempPathFactory, sample_logs: list[dict[str, object]]) -> Iterator[pathlib.Path]:
    """A closed store of the sample logs, inserted through the package."""
    top = tmp_path_factory.mktemp("count")
    d = top / "store"
    d.mkdir()
    with logsvandrel.open(d) as s:
        half = len(sample_logs) // 2
        # Two inserts: the second one starts at a new block.
        middle = sample_logs[half - 1]["blockNumber"]
        cut = next(i for i in range(half, len(sample_logs)) if sample_logs[i]["blockNumber"] != middle)
        assert s.insert(sample_logs[:cut]).logs == cut
        assert s.insert(sample_logs[cut:]).logs == len(sample_logs) - cut
        assert s.logs == len(sample_logs)
        assert s.blocks == int(str(sample_logs[-1]["blockNumber"]), 16) + 1
    yield d
    shutil.rmtree(top, ignore_errors=True)


def _text(v: object) -> str:
    return "0x" + bytes(v).hex() if isinstance(v, (bytes, bytearray)) else str(v)


def _values(v: object) -> list[str]:
    if v is None:
        return []
    return [_text(v)] if isinstance(v, (str, bytes, bytearray)) else [_text(x) for x in v]  # type: ignore[union-attr]


def qev_count(qev: str, datadir: pathlib.Path, **kw: Any) -> tuple[int, dict[str, Any]]:
    """`qev count --json` with the same filter: its exit status and its object."""
    args = [qev, "count", str(datadir), "--json"]
    for a in _values(kw.get("address")):
        args += ["--address", a]
    for k, position in enumerate(kw.get("topics") or []):
        for t in _values(position):
            args += [f"--topic{k}", t]
    for name, option in (("from_block", "--from"), ("to_block", "--to"), ("limit", "--limit")):
        if kw.get(name) is not None:
            args += [option, str(kw[name])]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode in (0, 3), r.stderr
    return r.returncode, json.loads(r.stdout)


def test_counts_equal_brute_force_and_qev_count(
    built: pathlib.Path, sample_logs: list[dict[str, object]], qev: str
) -> None:
    # qev count opens the store itself: the store is closed while it runs.
    from_tool = {name: qev_count(qev, built, **kw) for name, kw in FILTERS}
    with logsvandrel.open(built) as s:
        for name, kw in FILTERS:
            want = brute_count(
                sample_logs,
                kw.get("address"),
                kw.get("topics"),
                block_number("f", kw.get("from_block", 0)),
                None if kw.get("to_block") is None else block_number("t", kw["to_block"]),
            )
            got = s.count(**kw)
            assert (name, got, got.partial) == (name, want, False)
            assert from_tool[name] == (0, {**from_tool[name][1], "count": want, "partial": False}), name
    nonzero = [name for name, kw in FILTERS if from_tool[name][1]["count"] > 0]
    assert len(nonzero) >= len(FILTERS) - 4  # the table is not all zeros


def test_limit_stops_at_the_top_of_a_block(built: pathlib.Path, sample_logs: list[dict[str, object]], qev: str) -> None:
    newest = int(str(sample_logs[-1]["blockNumber"]), 16)
    total = brute_count(sample_logs, address=A[0])
    last_block_matches = brute_count(sample_logs, address=A[0], from_block=newest)
    limits = [1, total // 2, total - last_block_matches - 1, total - last_block_matches, total - 1, total, 10**18]
    tool = {limit: qev_count(qev, built, address=A[0], limit=limit) for limit in limits}
    seen_partial = set()
    with logsvandrel.open(built) as s:
        for limit in limits:
            want, partial = brute_limited(sample_logs, newest, limit, address=A[0])
            got = s.count(address=A[0], limit=limit)
            assert (limit, int(got), got.partial) == (limit, want, partial)
            status, answer = tool[limit]
            assert (status == 3, answer["partial"], answer["count"]) == (partial, partial, want)
            seen_partial.add(partial)
    assert seen_partial == {True, False}


# (count's keyword arguments, exception, its message)
BAD_ARGUMENTS: list[tuple[dict[str, Any], type[Exception], str]] = [
    ({"address": "0x12"}, ValueError, "address: '0x12' is not an address (0x and exactly 40 hex digits)"),
    ({"address": "11" * 21}, ValueError, f"address: '{'11' * 21}' is not an address (0x and exactly 40 hex digits)"),
    ({"address": [A[0], "0x" + "g" * 40]}, ValueError, "address[1]: '0x" + "g" * 40 + "' is not an address (0x and exactly 40 hex digits)"),
    ({"address": "0X" + "11" * 20}, ValueError, "address: '0X" + "11" * 20 + "' is not an address (0x and exactly 40 hex digits)"),
    ({"address": b"\x11" * 19}, ValueError, "address: 19 bytes are not an address (20 bytes, or 0x and exactly 40 hex digits)"),
    ({"address": 5}, TypeError, "address: must be an address or a list of addresses, not int"),
    ({"address": [5]}, TypeError, "address[0]: must be an address (a 0x string or 20 bytes), not int"),
    ({"topics": [None, "0x" + "1" * 63]}, ValueError, "topics[1]: '0x" + "1" * 63 + "' is not a topic (0x and exactly 64 hex digits)"),
    ({"topics": [[T[0], A[0]]]}, ValueError, f"topics[0][1]: '{A[0]}' is not a topic (0x and exactly 64 hex digits)"),
    ({"topics": [None] * 5}, ValueError, "topics: has 5 positions; a log has at most 4 topics"),
    ({"topics": T[0]}, TypeError, "topics: must be a list of positions (each None, a topic or a list), not str"),
    ({"from_block": -1}, ValueError, "from_block: '-1' is not a block number (decimal, or 0x and hex digits)"),
    ({"to_block": "12a"}, ValueError, "to_block: '12a' is not a block number (decimal, or 0x and hex digits)"),
    ({"to_block": 2**64}, ValueError, f"to_block: '{2**64}' is not a block number (decimal, or 0x and hex digits)"),
    ({"from_block": 1.5}, TypeError, "from_block: must be a block number (int or str), not float"),
    ({"from_block": 9, "to_block": 3}, ValueError, "from_block: block 9 is above to_block 3"),
    ({"limit": 0}, ValueError, "limit: '0' is not a positive number"),
    ({"limit": 2**63}, ValueError, f"limit: '{2**63}' is not a positive number"),
    ({"limit": True}, TypeError, "limit: must be a positive number (int), not bool"),
]


@pytest.mark.parametrize("kw,exc,message", BAD_ARGUMENTS)
def test_bad_arguments_are_refused_by_name(
    store: logsvandrel.Store, kw: dict[str, Any], exc: type[Exception], message: str
) -> None:
    with pytest.raises(exc) as e:
        store.count(**kw)
    assert str(e.value) == message
    client = logsvandrel.Client("http://127.0.0.1:1/")  # nothing is sent: the check comes first
    with pytest.raises(exc) as e:
        client.count(**kw)
    assert str(e.value) == message


# (count's keyword arguments, the same value for qev count)
SAME_WORDS: list[tuple[dict[str, Any], list[str]]] = [
    ({"address": "0x12"}, ["--address", "0x12"]),
    ({"address": "0X" + "11" * 20}, ["--address", "0X" + "11" * 20]),
    ({"topics": [None, "0x" + "1" * 63]}, ["--topic1", "0x" + "1" * 63]),
    ({"topics": [None, None, None, "0x" + "z" * 64]}, ["--topic3", "0x" + "z" * 64]),
    ({"to_block": "12a"}, ["--to", "12a"]),
    ({"from_block": str(2**64)}, ["--from", str(2**64)]),
    ({"limit": 0}, ["--limit", "0"]),
]


@pytest.mark.parametrize("kw,args", SAME_WORDS)
def test_a_value_qev_count_refuses_is_refused_in_the_same_words(
    qev: str, datadir: pathlib.Path, kw: dict[str, Any], args: list[str]
) -> None:
    with pytest.raises(ValueError) as e:
        logsvandrel.Client("http://127.0.0.1:1/").count(**kw)
    _, _, words = str(e.value).partition(": ")
    r = subprocess.run([qev, "count", str(datadir), *args], capture_output=True, text=True)
    assert r.returncode == 2 and words in r.stderr, (words, r.stderr)


def test_too_many_values_for_a_query_record(store: logsvandrel.Store) -> None:
    # 112 + 192 per topic bytes must stay within 4 MiB.
    topics = ["0x" + f"{i:064x}" for i in range(22000)]
    with pytest.raises(logsvandrel.QueryTooLargeError) as e:
        store.count(topics=[topics])
    assert e.value.status == 4
    assert str(e.value) == "count: too many filters: a query holds at most 4 MiB of them"
    assert store.count(topics=[topics[:20000]]) == 0  # within the budget
