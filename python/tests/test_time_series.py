"""Series over time from Python: buckets of hours, days and weeks against a
brute force over the blocks' timestamps, the limit, the refusals, and a
store without timestamps."""

from __future__ import annotations

import pathlib
import random
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest

import logsvandrel

from .reference import ADDRESSES, TOPICS, brute_count, brute_limited, make_logs

A, T = ADDRESSES, TOPICS
HOUR, DAY, WEEK = 3600, 86400, 604800
MONDAY = 4 * DAY  # 1970-01-05, where weeks begin


def _timestamps(rng: random.Random, blocks: int) -> dict[int, int]:
    """Non-decreasing timestamps from a Sunday evening, blocks 0 to 40 minutes
    apart (several in one second too), with two gaps of days: hours, days
    and a week without a block."""
    t = int(datetime(2026, 12, 27, 21, 30, tzinfo=timezone.utc).timestamp())
    out = {}
    for b in range(blocks):
        t += 3 * DAY + 5 if b == 120 else 9 * DAY if b == 250 else rng.choice([0, 12, 600, 2400])
        out[b] = t
    return out


def _brute_series(
    logs: list[dict[str, object]], times: dict[int, int], seconds: int, first: int, last: int, **kw: Any
) -> list[tuple[datetime, int, int, int]]:
    origin = MONDAY if seconds % WEEK == 0 else 0
    bucket = {b: (times[b] - origin) // seconds for b in range(first, last + 1)}
    out = []
    for k in range(bucket[first], bucket[last] + 1):
        held = [b for b in range(first, last + 1) if bucket[b] == k]
        start = datetime.fromtimestamp(origin + k * seconds, timezone.utc)
        if held:
            count = brute_count(logs, kw.get("address"), kw.get("topics"), held[0], held[-1])
            out.append((start, held[0], held[-1], count))
        else:  # no block: the next block starts it, and none ends it
            b = next(b for b in range(first, last + 1) if bucket[b] > k)
            out.append((start, b, b - 1, 0))
    return out


@pytest.fixture(scope="module")
def logs() -> list[dict[str, object]]:
    return make_logs(random.Random(31), blocks=300)


@pytest.fixture(scope="module")
def times() -> dict[int, int]:
    return _timestamps(random.Random(32), 301)


# (every, the filter and range)
SERIES: list[tuple[str | timedelta, dict[str, Any]]] = [
    ("1h", {"address": A[0], "from_block": 100, "to_block": 140}),  # over the gap of days
    ("6h", {}),
    ("1d", {"topics": [T[0], None, [T[1], T[2]]], "from_block": 3}),
    ("1w", {"address": [A[1], A[4]], "to_block": 10**9}),  # weeks from Monday; past the newest block
    ("2w", {"topics": [None, T[0]]}),
    (timedelta(minutes=90), {"from_block": 240, "to_block": 260}),  # a width that is no whole hour
    ("1d", {"from_block": 77, "to_block": 77}),
]


@pytest.mark.parametrize("every,kw", SERIES)
def test_time_buckets_equal_the_brute_force_and_add_up_to_the_count(
    datadir: pathlib.Path, logs: list[dict[str, object]], times: dict[int, int], every: Any, kw: dict[str, Any]
) -> None:
    newest = int(str(logs[-1]["blockNumber"]), 16)
    with logsvandrel.open(datadir) as s:
        s.set_timestamps(times)  # block 0 and the newer blocks as insert stores them
        s.insert(logs)
        got = s.time_series(every, **kw)
        widths = {"1h": HOUR, "6h": 6 * HOUR, "1d": DAY, "1w": WEEK, "2w": 2 * WEEK}
        seconds = int(every.total_seconds()) if isinstance(every, timedelta) else widths[every]
        first, last = kw.get("from_block", 0), min(kw.get("to_block", newest), newest)
        want = _brute_series(logs, times, seconds, first, last, **kw)
        assert [(b.start, b.first_block, b.last_block, b.count) for b in got] == want
        assert got.every == seconds and not got.partial
        assert all(b.start.tzinfo is timezone.utc for b in got)
        assert got.total == s.count(**kw)
        assert s.block_time(first) == datetime.fromtimestamp(times[first], timezone.utc)


def test_a_limit_stops_the_time_series_where_it_stops_the_count(
    datadir: pathlib.Path, logs: list[dict[str, object]], times: dict[int, int]
) -> None:
    newest = int(str(logs[-1]["blockNumber"]), 16)
    total = brute_count(logs, address=A[0])
    with logsvandrel.open(datadir) as s:
        s.set_timestamps(times)
        s.insert(logs)
        full = s.time_series("6h", address=A[0])
        for limit in (5, total // 3, total):
            want, partial = brute_limited(logs, newest, limit, address=A[0])
            got = s.time_series("6h", address=A[0], limit=limit)
            assert (got.total, got.partial) == (want, partial), limit
            assert list(got[:-1]) == list(full[: len(got) - 1])  # the buckets before the stop are whole
            if partial:
                running = [sum(b.count for b in got[: i + 1]) for i in range(len(got))]
                assert running[-1] > limit and all(r <= limit for r in running[:-1])
            else:
                assert got == full


def test_a_store_without_timestamps_raises_no_time_error(
    store: logsvandrel.Store, logs: list[dict[str, object]], times: dict[int, int]
) -> None:
    assert store.time_series("1d") == []  # an empty store: no block, nothing to refuse
    store.insert(logs[: len(logs) // 2])
    held = store.blocks
    with pytest.raises(logsvandrel.NoTimeError) as e:
        store.time_series("1d", address=A[0])
    assert e.value.status == 14 and f"({held} blocks of the range (blocks 0 to {held - 1}) without one)" in str(e.value)
    with pytest.raises(logsvandrel.NoTimeError):
        store.block_time(5)
    assert store.timestamps_missing() == (0, held - 1, held)

    # Timestamps of the held blocks but one: only ranges over that block are refused.
    store.set_timestamps([(b, t) for b, t in times.items() if b < held and b != 40])
    assert store.timestamps_missing(30) == (40, 40, 1)
    with pytest.raises(logsvandrel.NoTimeError) as e:
        store.time_series("1h", from_block=39, to_block=41)
    assert "(1 block of the range (block 40) without one)" in str(e.value)
    assert store.time_series("1h", from_block=41).total == store.count(from_block=41)
    with pytest.raises(logsvandrel.NoTimeError):
        store.block_time(held + 5)  # no such block
    # Timestamps never decrease: one below its predecessor's is refused, naming it.
    with pytest.raises(logsvandrel.ArgumentError) as e:
        store.set_timestamps({40: times[39] - 1})
    assert "timestamp" in str(e.value) and "block 40" in str(e.value)


@pytest.mark.parametrize(
    "every,error,text",
    [
        ("0h", ValueError, "every: '0h' is not a positive number of hours, days or weeks up to 2^62 s"),
        ("1m", ValueError, "every: '1m' is not a positive number of hours, days or weeks (1h, 1d, 1w)"),
        ("d", ValueError, "every: 'd' is not a positive number of hours, days or weeks (1h, 1d, 1w)"),
        (timedelta(milliseconds=1500), ValueError, "is not a positive whole number of seconds"),
        (timedelta(0), ValueError, "is not a positive whole number of seconds"),
        (3600, TypeError, "every: must be a text such as '1d' or a timedelta, not int"),
    ],
)
def test_time_series_refusals(store: logsvandrel.Store, every: Any, error: type[Exception], text: str) -> None:
    with pytest.raises(error) as e:
        store.time_series(every)
    assert text in str(e.value)
