"""Series from Python: buckets against the brute force, their sum against the
count, the limit, and the refusals."""

from __future__ import annotations

import json
import pathlib
import random
import subprocess
from typing import Any

import pytest

import logsvandrel

from .reference import ADDRESSES, TOPICS, brute_count, brute_limited, make_logs

A, T = ADDRESSES, TOPICS

# (every, the filter and range)
SERIES: list[tuple[int, dict[str, Any]]] = [
    (1, {"address": A[0], "from_block": 50, "to_block": 80}),
    (10, {}),
    (7, {"topics": [T[0], None, [T[1], T[2]]], "from_block": 3}),
    (64, {"address": [A[1], A[4]], "to_block": 10**9}),  # past the newest block: the last bucket is cut there
    (1000, {"topics": [None, T[0]]}),  # one bucket
    (2**64 - 1, {"address": A[2]}),
]


@pytest.fixture(scope="module")
def logs() -> list[dict[str, object]]:
    return make_logs(random.Random(24), blocks=300)


@pytest.mark.parametrize("every,kw", SERIES)
def test_buckets_equal_the_brute_force_and_add_up_to_the_count(
    datadir: pathlib.Path, logs: list[dict[str, object]], every: int, kw: dict[str, Any]
) -> None:
    newest = int(str(logs[-1]["blockNumber"]), 16)
    with logsvandrel.open(datadir) as s:
        s.insert(logs)
        got = s.series(every, **kw)
        first = kw.get("from_block", 0)
        last = min(kw.get("to_block", newest), newest)
        want = []
        for b0 in range(first, last + 1, every) if every < 2**32 else [first]:
            b1 = min(b0 + every - 1, last)
            want.append((b0, b1, brute_count(logs, kw.get("address"), kw.get("topics"), b0, b1)))
        assert [(b.first_block, b.last_block, b.count) for b in got] == want
        assert not got.partial
        assert got.total == s.count(**kw)


def test_a_limit_stops_the_series_where_it_stops_the_count(
    datadir: pathlib.Path, logs: list[dict[str, object]]
) -> None:
    newest = int(str(logs[-1]["blockNumber"]), 16)
    total = brute_count(logs, address=A[0])
    with logsvandrel.open(datadir) as s:
        s.insert(logs)
        for limit in (5, total // 3, total):
            want, partial = brute_limited(logs, newest, limit, address=A[0])
            got = s.series(25, address=A[0], limit=limit)
            count = s.count(address=A[0], limit=limit)
            assert (got.total, got.partial) == (want, partial) == (int(count), count.partial), limit
            running = [sum(b.count for b in got[: i + 1]) for i in range(len(got))]
            if partial:  # the list ends with the bucket in which the total passed the limit
                assert running[-1] > limit and all(r <= limit for r in running[:-1])
            else:
                assert len(got) == (newest // 25) + 1


@pytest.mark.parametrize("every,kw", SERIES[:4] + [(25, {"address": A[0], "limit": 40})])
def test_series_equal_qev_count_every(
    qev: str, datadir: pathlib.Path, logs: list[dict[str, object]], every: int, kw: dict[str, Any]
) -> None:
    with logsvandrel.open(datadir) as s:
        s.insert(logs)
        got = s.series(every, **kw)
    args = [qev, "count", str(datadir), "--every", str(every), "--json"]
    for name, option in (("from_block", "--from"), ("to_block", "--to"), ("limit", "--limit")):
        if name in kw:
            args += [option, str(kw[name])]
    address = kw.get("address")
    for a in [address] if isinstance(address, str) else address or []:
        args += ["--address", a]
    for k, position in enumerate(kw.get("topics") or []):
        for t in [position] if isinstance(position, str) else position or []:
            args += [f"--topic{k}", t]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == (3 if got.partial else 0), r.stderr
    assert json.loads(r.stdout) == [{"first": b.first_block, "last": b.last_block, "count": b.count} for b in got]


def test_series_refusals_and_empty_ranges(
    store: logsvandrel.Store, logs: list[dict[str, object]], tmp_path: pathlib.Path
) -> None:
    assert store.series(10) == [] and not store.series(10).partial  # an empty store
    store.insert(logs)
    assert store.series(10, from_block=10**6) == []
    with pytest.raises(ValueError) as e:
        store.series(0)
    assert str(e.value) == "every: '0' is not a positive number"
    far = tmp_path / "far"
    far.mkdir()
    with logsvandrel.open(far) as s:  # one log at block 1,500,000: the pages below it take no disk
        s.insert([{"blockNumber": hex(1_500_000), "address": A[0], "topics": []}])
        with pytest.raises(ValueError) as e:
            s.series(1)
        assert str(e.value) == "every: 1 blocks make 1500001 buckets of blocks 0 to 1500000, more than 1000000 (the limit)"
        assert s.series(2) == [logsvandrel.Bucket(2 * i, 2 * i + 1, 0) for i in range(750_000)] + [
            logsvandrel.Bucket(1_500_000, 1_500_000, 1)
        ]
    with pytest.raises(ValueError) as e:
        store.series(5, address="0x12")
    assert str(e.value) == "address: '0x12' is not an address (0x and exactly 40 hex digits)"
