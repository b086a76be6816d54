"""`Store`: a store opened in this process, and every call on it.

The handle is guarded so that misuse never reaches the library: each call
registers itself for its duration; `close` refuses new calls at once
(`ClosedError`), waits for the calls under way to end, then frees the
handle, so a count another thread runs is never cut short and never meets
a freed store.  The host-side writer calls (insert, rollback, set_start,
set_upstream) are serialised by a lock of their own, as the store has a
single writer.  Library calls release the GIL (ctypes does), so several
Python threads count at once, also while another inserts.

A store not closed by the program is closed when it is garbage collected,
and at interpreter exit at the latest.  A child process made by os.fork()
(multiprocessing's default start on Linux) inherits the handle but not the
store's threads: there every call raises ClosedError and closing frees
nothing, so the child neither meets a store without its threads nor
rewrites the parent's files; it opens the store itself if it needs one.
"""

from __future__ import annotations

import ctypes
import os
import threading
import time
import weakref
from array import array
from collections.abc import Iterable, Mapping, Sequence
from datetime import datetime, timezone
from ctypes import POINTER, byref, c_int64, c_uint64
from typing import Any, Callable, TypeVar

from ._lib import (
    BlockTimeRecord,
    ChainStateRecord,
    FetcherStateRecord,
    Handle,
    IndexStateRecord,
    Query,
    QueryAddress,
    QueryTopic,
    TimeBucketRecord,
    function,
    library,
    strerror,
)
from ._log import capture
from .errors import ClosedError, NoTimeError, QueryTooLargeError, status_error
from .filters import U64_MAX, Block, Every, Filter, Values, block_number, check, every_blocks, every_seconds
from .logs import CheckedLog, check_logs, pack, repeat
from .results import (
    Bucket,
    ChainState,
    Count,
    FetcherState,
    IndexState,
    Inserted,
    Series,
    TimeBucket,
    TimeSeries,
    Verified,
)

QEV_OK = 0
QEV_ERR_LIMIT = 1
QEV_ERR_QUERY_TOO_LARGE = 4
QEV_ERR_ARGUMENT = 12
QEV_ERR_NO_TIME = 14

_BATCH_LOGS = 65536  # logs of one qev_insert, rounded up to a whole block
_ADDRESS_ENTRY = ctypes.sizeof(QueryAddress)  # its first word is `encoded`
_TOPIC_ENTRY = ctypes.sizeof(QueryTopic)
_FEW_ENTRIES = 8  # up to this many entries are set one by one (cheaper than the buffer)
_WAIT_SLICE = 0.25  # seconds of one qev_index_wait in wait_indexed
MAX_BUCKETS = 1_000_000  # buckets of one series


class _Guard:
    """The store's handle, its calls under way, and its closing."""

    def __init__(self, lib: ctypes.CDLL, handle: int) -> None:
        self._lib = lib
        self._handle: int | None = handle
        self._closing = False
        self._active = 0
        self._lock = threading.Lock()  # taken directly on the calls' path (cheaper than the condition's)
        self._cond = threading.Condition(self._lock)
        # A child of os.fork() inherits the handle but not the store's threads:
        # it must neither use nor free it.
        self._pid = os.getpid()

    def enter(self) -> int:
        with self._lock:
            if self._closing or self._handle is None:
                raise ClosedError("the store is closed")
            if os.getpid() != self._pid:
                raise ClosedError(f"the store was opened in process {self._pid}: open it again in this process")
            self._active += 1
            return self._handle

    def leave(self) -> None:
        with self._lock:
            self._active -= 1
            if self._active == 0 and self._closing:
                self._cond.notify_all()

    @property
    def closed(self) -> bool:
        return self._closing or self._handle is None

    def close(self) -> None:
        if os.getpid() != self._pid:  # the parent's store: the parent frees it
            self._handle = None
            return
        with self._cond:
            if self._handle is None:
                return
            if self._closing:  # another thread frees it: wait until it has
                self._cond.wait_for(lambda: self._handle is None)
                return
            self._closing = True
            self._cond.wait_for(lambda: self._active == 0)
            handle = self._handle
        # Outside the lock: new calls see _closing and are refused meanwhile.
        self._lib.qev_free(handle)
        with self._cond:
            self._handle = None
            self._cond.notify_all()


class Store:
    """A liblogsvandrel store, opened read-write in this process.

    Open it with `Store.open` (or `logsvandrel.open`), preferably as a
    context manager; `close()` may be called any number of times.  Counts,
    the counters and the state getters may run on any number of threads at
    once, also while logs are inserted.  A store has a single writer: the
    host (`insert`, `rollback`) or the fetcher (`set_upstream`), never both.
    """

    def __init__(self, _guard: _Guard, path: str) -> None:
        self._guard = _guard
        self._lib = library()
        self._writer = threading.Lock()
        self.path = path
        """The data directory as it was given."""
        self.read_only = False
        """True for a store opened with `open_reader`."""
        self._finalizer = weakref.finalize(self, _guard.close)

    # ---- opening and closing

    @classmethod
    def open(cls, path: str | os.PathLike[str], ram_limit: int = 0) -> Store:
        """Opens the store of the existing directory `path` (qev_open),
        creating a new store there when it holds none.

        `ram_limit` is the byte budget for keeping the newest blocks pages
        locked in RAM.  The store's indexer starts in the background; counts
        are right at once, with or without its index.  Raises DatadirError
        (no such directory, no access, in use by another store in this or
        another process), IoError (a damaged or unreadable manifest or page
        file), AllocError or UnknownError (a new store that cannot be
        created there), each with the library's line of the cause."""
        return cls._open(library().qev_open, path, ram_limit, read_only=False)

    @classmethod
    def open_reader(cls, path: str | os.PathLike[str], ram_limit: int = 0) -> Store:
        """Opens the existing store in `path` for reading only
        (qev_open_reader): beside its writer (a Store.open or a qev sync in
        another process, which may insert, fetch and roll back meanwhile), or
        on a copy or a read-only disk.  Nothing in the directory is created,
        written, locked or removed, so a user who may only read can open it,
        and any number of readers and the one writer run without waiting on
        each other.  `ram_limit` is ignored.  Its counts use the index files
        the writer made (and makes later), read-only, and runs of the
        reader's own over the newest logs; what those do not cover is
        scanned, with the same results.

        Each count uses the counters the writer published last, one
        consistent pair; a count that a rollback of the writer overlapped
        counts again.  A count may then also raise IoError (a page file
        cannot be mapped), AllocError or BusyError (the writer's publication
        did not settle).  The writer calls (insert, rollback, set_start,
        set_upstream, update_height, check_chain) raise ReadOnlyError."""
        return cls._open(function(library(), "qev_open_reader"), path, ram_limit, read_only=True)

    @classmethod
    def _open(cls, opener: Callable[..., int], path: str | os.PathLike[str], ram_limit: int, read_only: bool) -> Store:
        lib = library()
        if isinstance(ram_limit, bool) or not isinstance(ram_limit, int):
            raise TypeError(f"ram_limit: must be a number of bytes (int), not {type(ram_limit).__name__}")
        if not 0 <= ram_limit <= U64_MAX:
            raise ValueError(f"ram_limit: '{ram_limit}' is not a number of bytes")
        shown = os.fspath(path)
        raw = os.fsencode(shown)
        if b"\0" in raw:
            raise ValueError("path: holds a NUL character")
        handle = Handle()
        with capture() as lines:
            status = opener(raw, ram_limit, byref(handle))
        if status != QEV_OK:
            raise status_error(status, strerror(status), f"cannot open the store in {shown}", _last(lines))
        assert handle.value is not None
        store = cls(_Guard(lib, handle.value), shown)
        store.read_only = read_only
        return store

    def close(self) -> None:
        """Closes the store (qev_free): stops and joins its fetcher (up to 5
        seconds) and indexer, writes the manifest, closes every page.

        New calls are refused from now on with ClosedError; calls under way
        on other threads are waited for.  Idempotent."""
        self._guard.close()
        self._finalizer.detach()

    @property
    def closed(self) -> bool:
        """True once `close` has begun."""
        return self._guard.closed

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open for reading" if self.read_only else "open"
        return f"<logsvandrel.Store {self.path!r} {state}>"

    # ---- calls

    def _invoke(self, fn: Callable[..., int], *args: Any) -> tuple[int, str | None]:
        """fn(handle, *args) under the guard: its status and its last ERR line."""
        handle = self._guard.enter()
        try:
            with capture() as lines:
                status = fn(handle, *args)
        finally:
            self._guard.leave()
        return status, _last(lines)

    def _call(self, what: str, fn: Callable[..., int], *args: Any) -> None:
        status, line = self._invoke(fn, *args)
        if status != QEV_OK:
            raise status_error(status, strerror(status), what, line)

    def _counter(self, fn: Callable[..., int]) -> int:
        value = c_uint64()
        self._call("counter", fn, byref(value))
        return value.value

    @property
    def blocks(self) -> int:
        """Number of block records: one past the highest block holding logs
        (qev_blocks_count)."""
        return self._counter(self._lib.qev_blocks_count)

    @property
    def logs(self) -> int:
        """Number of logs indexed (qev_logs_count)."""
        return self._counter(self._lib.qev_logs_count)

    # ---- counting

    def count(
        self,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> Count:
        """Counts the logs of blocks from_block..min(to_block, newest) whose
        address is one of `address` (any when None) and whose topic at each
        position of `topics` is one of that position's values (any when None
        or beyond the list), with qev_query.

        Values are "0x" texts (40 hex digits for an address, 64 for a topic)
        or bytes (20 or 32); one value or a list of alternatives per
        position.  `to_block` None is the store's newest block.  With a
        `limit` (1 to 2^63 - 1) the limit is tested at the top of each block:
        once the blocks counted hold more than `limit` matches while blocks
        of the range remain, counting stops and the result has `partial` set
        (a total above the limit, the rest not counted); a total that first
        passes the limit in the range's last block is complete, not partial.

        Returns a Count (an int).  Raises ValueError or TypeError for a bad
        argument (naming it, before any library call), QueryTooLargeError
        when the values exceed the query record's 4 MiB budget, ClosedError
        when the store is closed.  Lock-free in the library; any number of
        threads at once."""
        return self._count(check(address, topics, from_block, to_block, limit))

    def _count(self, f: Filter) -> Count:
        total = c_int64()
        status = self._query("count", f, self._lib.qev_query, byref(total))
        if status == QEV_OK:
            return Count(total.value)
        if status == QEV_ERR_LIMIT:
            return Count(total.value, partial=True)
        raise status_error(status, strerror(status), "count", None)

    def series(
        self,
        every: int,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> Series:
        """Counts as `count` does, in buckets of `every` blocks, in one pass
        (qev_query_series): bucket i holds blocks from_block + i * every to
        from_block + (i + 1) * every - 1, the last one cut at the range's end,
        min(to_block, the store's newest block when called).  Returns a
        Series, a list of Bucket(first_block, last_block, count); empty when
        the range holds no block of the store.

        The limit is the count's, over the running total of the whole range,
        so the buckets add up to what `count` gives for the same arguments:
        with `partial` set, the list ends with the bucket the count stopped in
        (as `qev count --every` shows it).  `every` is 1 to 2^64 - 1; at most 1,000,000 buckets
        (ValueError beyond, before any count).  Other errors as `count`."""
        width = every_blocks(every)
        f = check(address, topics, from_block, to_block, limit)
        last = self._last_block(f)
        if last is None:
            return Series([], partial=False)
        n = (last - f.from_block) // width + 1
        if n > MAX_BUCKETS:
            raise ValueError(
                f"every: {width} blocks make {n} buckets of blocks {f.from_block} to {last}, "
                f"more than {MAX_BUCKETS} (the limit)"
            )
        counts = (c_int64 * n)()
        got = c_uint64()
        status = self._query("series", f._replace(to_block=last), self._lib.qev_query_series, width, counts, n, byref(got))
        if status not in (QEV_OK, QEV_ERR_LIMIT):
            raise status_error(status, strerror(status), "series", None)
        first = f.from_block
        buckets = [
            Bucket(first + i * width, min(first + i * width + width - 1, last), counts[i]) for i in range(got.value)
        ]
        if status == QEV_ERR_LIMIT:
            _cut_at_limit(buckets, f.limit)
        return Series(buckets, partial=status == QEV_ERR_LIMIT)

    def time_series(
        self,
        every: Every,
        address: Values = None,
        topics: Sequence[Values] | None = None,
        from_block: Block = 0,
        to_block: Block | None = None,
        limit: int | None = None,
    ) -> TimeSeries:
        """Counts as `count` does, in buckets of time of the blocks'
        timestamps, in one pass (qev_query_time_series).  `every` is "1h",
        "6h", "1d", "1w", "2w" (any number of hours, days or weeks) or a
        timedelta of whole seconds; buckets are aligned to multiples of their
        width since 1970-01-01 00:00 UTC (hours, UTC days), or, for whole
        weeks, since Monday 1970-01-05.  The first bucket is that of the
        range's first block, the last that of min(to_block, the store's newest
        block when called); a bucket in which the chain made no block comes
        with count 0 and last_block = first_block - 1.  Returns a TimeSeries
        of TimeBucket(start, first_block, last_block, count), `start` an
        aware UTC datetime; empty when the range holds no block of the store.

        The limit is the count's, as in `series`: with `partial` set the list
        ends with the bucket the count stopped in.  At most 1,000,000 buckets
        (ValueError beyond, before any count).  NoTimeError, naming the
        blocks, when a block of the range has no timestamp yet (the fetcher
        fills them in from the node; a host that inserts gives them with
        `set_timestamps`).  Other errors as `count`."""
        seconds = every_seconds(every)
        f = check(address, topics, from_block, to_block, limit)
        last = self._last_block(f)
        if last is None:
            return TimeSeries([], seconds, partial=False)
        f = f._replace(to_block=last)  # fixed now, as in `series` (see _last_block)
        series = function(self._lib, "qev_query_time_series")
        filled = c_uint64()
        out = (TimeBucketRecord * 0)()
        status = self._query("time_series", f, series, seconds, out, 0, byref(filled))
        # n 0 counts nothing and says how many buckets the range needs.
        while status == QEV_ERR_ARGUMENT and len(out) < filled.value <= MAX_BUCKETS:
            out = (TimeBucketRecord * filled.value)()
            status = self._query("time_series", f, series, seconds, out, len(out), byref(filled))
        if status == QEV_ERR_ARGUMENT and filled.value > MAX_BUCKETS:
            raise ValueError(
                f"every: buckets of {seconds} seconds make {filled.value} buckets of blocks {f.from_block} "
                f"to {last}, more than {MAX_BUCKETS} (the limit)"
            )
        if status == QEV_ERR_NO_TIME:
            raise self._no_time("time_series", f.from_block, last)
        if status not in (QEV_OK, QEV_ERR_LIMIT):
            raise status_error(status, strerror(status), "time_series", None)
        buckets = [TimeBucket(_utc(b.start), b.first_block, b.last_block, b.count) for b in out[: filled.value]]
        if status == QEV_ERR_LIMIT:
            _cut_at_limit(buckets, f.limit)
        return TimeSeries(buckets, seconds, partial=status == QEV_ERR_LIMIT)

    def block_time(self, block: Block) -> datetime:
        """The timestamp of `block` as an aware UTC datetime (qev_block_time).
        NoTimeError when the store holds no such block or knows no timestamp
        for it yet."""
        n = block_number("block", block)
        value = c_uint64()
        status, _ = self._invoke(function(self._lib, "qev_block_time"), n, byref(value))
        if status == QEV_ERR_NO_TIME:
            raise NoTimeError(
                f"block_time({n}): the store holds no timestamp of block {n}",
                status=status,
                reason=strerror(status),
                line=None,
            )
        if status != QEV_OK:
            raise status_error(status, strerror(status), f"block_time({n})", None)
        return _utc(value.value)

    def timestamps_missing(self, from_block: Block = 0, to_block: Block | None = None) -> tuple[int, int, int]:
        """The blocks of from_block..min(to_block, newest) without a timestamp
        (qev_timestamps_missing): (lowest, highest, how many), (0, 0, 0)
        when none lacks one."""
        first = block_number("from_block", from_block)
        last = U64_MAX if to_block is None else block_number("to_block", to_block)
        lo, hi, n = c_uint64(), c_uint64(), c_uint64()
        self._call(
            "timestamps_missing",
            function(self._lib, "qev_timestamps_missing"),
            first,
            last,
            byref(lo),
            byref(hi),
            byref(n),
        )
        return (lo.value, hi.value, n.value) if n.value else (0, 0, 0)

    def _last_block(self, f: Filter) -> int | None:
        """The last block of a series' range: min(to_block, the store's
        newest block now), fixed so that the buckets are those computed
        before the count even while the store grows; None when the range
        holds no block of the store."""
        blocks = self.blocks
        last = blocks - 1 if f.to_block is None else min(f.to_block, blocks - 1)
        return None if blocks == 0 or f.from_block > last else last

    def _no_time(self, what: str, first: int, last: int) -> NoTimeError:
        lo, hi, n = self.timestamps_missing(first, last)
        blocks = f"block {lo}" if lo == hi else f"blocks {lo} to {hi}"
        detail = f"{n} {'block' if n == 1 else 'blocks'} of the range ({blocks}) without one" if n else "none known yet"
        return NoTimeError(
            f"{what}: {strerror(QEV_ERR_NO_TIME)} ({detail})",
            status=QEV_ERR_NO_TIME,
            reason=strerror(QEV_ERR_NO_TIME),
            line=None,
        )

    def _query(self, what: str, f: Filter, fn: Callable[..., int], *args: Any) -> int:
        """fn(handle, record, *args) on a query record of `f` (from this
        thread's kept ones when one of its shape is free): the status."""
        lib = self._lib
        t0, t1, t2, t3 = f.topics
        shape = (len(f.addresses), len(t0), len(t1), len(t2), len(t3))
        records = _thread_records()
        record = records.take(shape)
        if record is None:
            record = POINTER(Query)()
            status = lib.qev_query_alloc(byref(record), shape[0], (c_uint64 * 4)(*shape[1:]))
            if status == QEV_ERR_QUERY_TOO_LARGE:
                raise QueryTooLargeError(
                    f"{what}: too many filters: a query holds at most 4 MiB of them",
                    status=status,
                    reason=strerror(status),
                )
            if status != QEV_OK:
                raise status_error(status, strerror(status), what, None)
        try:
            q = record.contents
            # The entries' texts, alive until the record is freed.
            texts = [_entries(q.addresses, f.addresses, _ADDRESS_ENTRY)] if f.addresses else []
            for k, values in enumerate(f.topics):
                if values:
                    texts.append(_entries(q.topics[k], values, _TOPIC_ENTRY))
            q.from_block = f.from_block
            q.to_block = U64_MAX if f.to_block is None else f.to_block
            q.limit = f.limit
            handle = self._guard.enter()
            try:
                status = fn(handle, record, *args)
            finally:
                self._guard.leave()
        finally:
            records.give_back(shape, record)
        del texts
        return status

    # ---- writing

    def insert(self, logs: Iterable[object]) -> Inserted:
        """Stores logs given as one eth_getLogs answer gives them: dicts with
        "blockNumber", "address", "topics" and optionally "logIndex" and
        "removed" ("0x" texts; other fields are ignored).

        The checks are the fetcher's, as `qev import` makes them: every log is
        checked first (a bad one raises ValueError naming it, and nothing is
        stored), and logs that hold a block's log index twice are refused;
        logs marked "removed": true are left out; the rest are taken in block
        order, stably.  They must all be newer than the store's newest block,
        and each call should hold whole blocks: the newest block cannot be
        added to later.  They are inserted (qev_insert) in batches of whole
        blocks; a failure raises the status's exception, and the batches
        before it stay stored.

        Refused with BusyError while the store's fetcher runs; UnknownError
        for a block beyond the store's page tables or a page file that cannot
        be made (the library's line says which), IoError when the manifest
        cannot be written."""
        checked = check_logs(logs)
        out = [log for log in checked if not log.removed]
        removed = len(checked) - len(out)
        refusal = repeat(out)
        if refusal is not None:
            raise ValueError(refusal)
        out.sort(key=_block_of)
        if not out:
            return Inserted(logs=0, blocks=0, removed=removed)
        with self._writer:
            held = self.blocks
            first = out[0].block
            if held > 0 and first < held:
                if first == held - 1:
                    raise ValueError(
                        f"block {first} is the store's newest block, which cannot be added to; nothing inserted"
                    )
                raise ValueError(f"block {first} is older than the store's newest block {held - 1}; nothing inserted")
            before = self.logs
            start = 0
            while start < len(out):
                end = min(start + _BATCH_LOGS, len(out))
                while end < len(out) and out[end].block == out[end - 1].block:
                    end += 1
                records, buf = pack(out[start:end])
                status, line = self._invoke(self._lib.qev_insert, end - start, records)
                del records, buf
                if status != QEV_OK:
                    stored = self.logs - before
                    raise status_error(
                        status, strerror(status), f"insert ({stored} of {len(out)} logs stored before it failed)", line
                    )
                start = end
        blocks = 1 + sum(1 for a, b in zip(out, out[1:]) if a.block != b.block)
        return Inserted(logs=len(out), blocks=blocks, removed=removed)

    def set_timestamps(self, times: Mapping[int, int | datetime] | Iterable[tuple[int, int | datetime]]) -> None:
        """Gives the store blocks' timestamps (qev_set_timestamps), as a dict
        or pairs of block: seconds since 1970 UTC, or an aware datetime.  A
        block the store holds gets its timestamp at once, a newer one when
        `insert` stores it (blocks without logs in between too), while the
        store stays open.  Timestamps never decrease from block to block: one
        that would, or one above 2^32 - 2, raises ArgumentError naming it
        (the others are kept).  BusyError while the fetcher runs."""
        pairs = times.items() if isinstance(times, Mapping) else times
        records: list[tuple[int, int]] = []
        for i, pair in enumerate(pairs):
            block, t = pair
            n = block_number(f"times[{i}] block", block)
            if isinstance(t, datetime):
                if t.tzinfo is None:
                    raise ValueError(f"times[{i}]: {t.isoformat()} is not an aware datetime (give its timezone)")
                seconds = int(t.timestamp())
            elif isinstance(t, int) and not isinstance(t, bool):
                seconds = t
            else:
                raise TypeError(f"times[{i}]: must be seconds (int) or a datetime, not {type(t).__name__}")
            if not 0 <= seconds <= U64_MAX:
                raise ValueError(f"times[{i}]: '{seconds}' is not a number of seconds since 1970")
            records.append((n, seconds))
        if not records:
            return
        buf = (BlockTimeRecord * len(records))(*records)
        with self._writer:
            self._call("set_timestamps", function(self._lib, "qev_set_timestamps"), len(records), buf)

    def rollback(self, block: Block) -> None:
        """Cuts the store back to `block`: no block above it remains
        (qev_rollback), for a chain whose newer blocks were replaced.

        Raises, the store unchanged, BusyError when the store's fetcher runs,
        RefusedError when the cut would take more than the newest 256 blocks,
        reach into a sealed blocks page or go below the store's first block;
        IoError when a file cannot be rewritten.  Counts on other threads
        see the store before or after the cut."""
        n = block_number("block", block)
        with self._writer:
            self._call(f"rollback to block {n}", self._lib.qev_rollback, n)

    # ---- the value index

    def set_index_threads(self, threads: int) -> None:
        """Sets how many index builds may run at once (qev_set_index_threads):
        page files of several pages in parallel, and the threads of the sort
        inside one build.  0 restores the default, the machine's hardware
        threads (at most 64); larger values are taken as 64.  Applies from the
        indexer's next step."""
        n = block_number("threads", threads)
        self._call("set_index_threads", function(self._lib, "qev_set_index_threads"), n)

    def index_state(self) -> IndexState:
        """What the value index covers now (qev_index_state)."""
        s = IndexStateRecord()
        self._call("index_state", function(self._lib, "qev_index_state"), byref(s))
        return _index_state(s)

    def wait_indexed(self, timeout: float | None = None) -> IndexState:
        """Waits until the value index is complete for the logs and blocks
        stored when called (qev_index_wait), or until `timeout` seconds have
        passed (None: no limit), and returns its coverage: `complete` is
        False after the timeout, or when the indexer has stopped (it could
        not start, or ran out of memory: counts scan).

        Waits in slices of a quarter of a second, so that the program's
        signals (KeyboardInterrupt) come through and a `close` on another
        thread ends the wait with ClosedError."""
        wait = function(self._lib, "qev_index_wait")
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        s = IndexStateRecord()
        while True:
            left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, max(0.0, deadline - time.monotonic()))
            started = time.monotonic()
            self._call("wait_indexed", wait, int(left * 1000), byref(s))
            if s.complete or (deadline is not None and time.monotonic() >= deadline):
                return _index_state(s)
            if time.monotonic() - started < left / 2:  # back before its slice ran out: the indexer has stopped
                return _index_state(s)

    # ---- checking

    def verify(self) -> Verified:
        """Checks the store whole (qev_verify): the manifest's counters
        against the block records, the records' offsets and counts, the page
        files' presence and sizes, and every value index file (its header,
        the checksum of every chunk, its structure, and that it was built from
        the store's data).  Reads every page and index file: on the order of
        a second per blocks page.  Counts and inserts may run meanwhile.

        Returns the number of problems and the library's line of each (which
        also go to logging); a status other than QEV_OK raises."""
        problems = c_uint64()
        handle = self._guard.enter()
        try:
            with capture() as lines:
                status = self._lib.qev_verify(handle, byref(problems))
        finally:
            self._guard.leave()
        if status != QEV_OK:
            raise status_error(status, strerror(status), "verify", _last(lines))
        return Verified(problems=problems.value, lines=tuple(lines))

    # ---- the fetcher

    def set_start(self, block: Block) -> None:
        """Sets the first block the fetcher of a new store fetches, before
        the first `set_upstream` (qev_set_start): the blocks below it count
        as holding no logs.  RefusedError when the store holds blocks
        already, BusyError when its fetcher runs."""
        n = block_number("block", block)
        with self._writer:
            self._call(f"set_start({n})", self._lib.qev_set_start, n)

    def set_upstream(self, url: str) -> None:
        """Gives the store its node's JSON-RPC URL (qev_set_upstream); the
        first accepted URL starts the fetcher thread, later ones take effect
        from its next poll cycle.  The fetcher then is the store's writer.
        UpstreamError for a URL libcurl refuses (not http or https)."""
        text = _url(url)
        with self._writer:
            self._call("set_upstream", self._lib.qev_set_upstream, text)

    def update_height(self, height: Block) -> None:
        """Sets the highest block, inclusive, the fetcher is to reach; 0 makes
        it wait (qev_update_height).  Any thread, at any time."""
        self._call("update_height", self._lib.qev_update_height, block_number("height", height))

    def fetcher_state(self) -> FetcherState:
        """What the store's fetcher is doing (qev_fetcher_state); callable
        before any URL is given."""
        s = FetcherStateRecord()
        self._call("fetcher_state", self._lib.qev_fetcher_state, byref(s))
        return FetcherState(
            next=s.next,
            height=s.height,
            range_size=s.range_size,
            logs_delivered=s.logs_delivered,
            blocks_delivered=s.blocks_delivered,
            failures=s.failures,
            failed_cycles=s.failed_cycles,
            last_status=s.last_status,
            max_in_flight=s.max_in_flight,
            caught_up=s.caught_up,
            running=s.running,
            last_failure=s.last_failure.decode("utf-8", "replace"),
        )

    def check_chain(self, url: str) -> None:
        """Keeps the store to the chain of the node at `url` and makes its
        fetcher follow that chain through reorganisations (qev_check_chain):
        a store without an identity records the node's chain id and block 0
        hash; a store with one refuses a node of another chain.

        Blocks for two requests to the node.  Raises UpstreamError (a bad
        URL), NodeError (another chain, or an answer that is not a chain id
        or a block), CurlError (the request failed), IoError (chain.txt)."""
        self._call("check_chain", self._lib.qev_check_chain, _url(url))

    def chain_state(self) -> ChainState:
        """What the store knows of the chain it follows (qev_chain_state)."""
        s = ChainStateRecord()
        self._call("chain_state", self._lib.qev_chain_state, byref(s))
        return ChainState(
            chain_id=s.chain_id,
            genesis_hash="0x" + bytes(s.genesis_hash).hex(),
            hashes=s.hashes,
            newest=s.newest,
            rollbacks=s.rollbacks,
            last_fork=s.last_fork,
            last_depth=s.last_depth,
            has_identity=s.has_identity,
            halted=s.halted,
        )


def open(path: str | os.PathLike[str], ram_limit: int = 0) -> Store:  # noqa: A001
    """`Store.open(path, ram_limit)`."""
    return Store.open(path, ram_limit)


class _Records:
    """The query records a thread keeps for its next counts, by shape
    (addresses and topics per position), a few of them: a count takes its
    record out while it runs, so that a count started meanwhile on the same
    thread (from a signal handler) gets a record of its own."""

    _KEPT = 4
    _KEPT_ENTRIES = 64  # larger records are freed after their count

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._lib = lib
        self._kept: dict[tuple[int, ...], Any] = {}

    def take(self, shape: tuple[int, ...]) -> Any:
        return self._kept.pop(shape, None)

    def give_back(self, shape: tuple[int, ...], record: Any) -> None:
        if shape not in self._kept and len(self._kept) < self._KEPT and sum(shape) <= self._KEPT_ENTRIES:
            self._kept[shape] = record
        else:
            self._lib.qev_query_free(record)

    def __del__(self) -> None:  # the thread has ended
        try:
            for record in self._kept.values():
                self._lib.qev_query_free(record)
        except Exception:  # noqa: BLE001  (the interpreter is shutting down)
            pass


_threads = threading.local()


def _thread_records() -> _Records:
    records: _Records | None = getattr(_threads, "records", None)
    if records is None:
        records = _threads.records = _Records(library())
    return records


def _entries(entries: Any, values: tuple[str, ...], size: int) -> object:
    """Points the `encoded` of each entry at its text, and returns what holds
    the texts, to be kept alive while the record is used.  A few are set one
    by one; many go into one buffer, NUL-terminated, their pointers written
    into the entries' first words at once."""
    if len(values) <= _FEW_ENTRIES:
        texts = [v.encode("ascii") for v in values]
        for i, text in enumerate(texts):
            entries[i].encoded = text
        return texts
    stride = len(values[0]) + 1  # every text of a list has the same length
    buffer = ctypes.create_string_buffer(("\0".join(values) + "\0").encode("ascii"), stride * len(values))
    base = ctypes.addressof(buffer)
    first = ctypes.cast(entries, ctypes.c_void_p).value
    assert first is not None
    area = (ctypes.c_char * (size * len(values))).from_address(first)
    words = memoryview(area).cast("B").cast("Q")
    words[0 :: size // 8] = array("Q", range(base, base + stride * len(values), stride))
    return buffer


def _index_state(s: IndexStateRecord) -> IndexState:
    return IndexState(
        threads=s.threads,
        sealed_pages=s.sealed_pages,
        pages_done=s.pages_done,
        pages_with_files=s.pages_with_files,
        file_logs=s.file_logs,
        run_logs=s.run_logs,
        unindexed_logs=s.unindexed_logs,
        logs=s.logs,
        building=s.building,
        lagging=bool(s.lagging),
        complete=bool(s.complete),
    )


_B = TypeVar("_B", Bucket, TimeBucket)


def _cut_at_limit(buckets: list[_B], limit: int) -> None:
    """Ends a series that passed its limit with the bucket the count stopped
    in: the buckets after it were not counted, and stand in the list
    neither as zeros nor at all."""
    total = 0
    for i, b in enumerate(buckets):
        total += b.count
        if total > limit:
            del buckets[i + 1 :]
            return


def _utc(seconds: int) -> datetime:
    return datetime.fromtimestamp(seconds, timezone.utc)


def _last(lines: list[str]) -> str | None:
    return lines[-1] if lines else None


def _block_of(log: CheckedLog) -> int:
    return log.block


def _url(url: object) -> bytes:
    if not isinstance(url, str):
        raise TypeError(f"url: must be a str, not {type(url).__name__}")
    if "\0" in url:
        raise ValueError("url: holds a NUL character")
    return url.encode("utf-8")

