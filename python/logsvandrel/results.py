"""What the calls return: a count, the fetcher's and the chain's state, and
what an insert stored."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime

__all__ = [
    "Bucket",
    "ChainState",
    "Count",
    "FetcherState",
    "IndexState",
    "Inserted",
    "Series",
    "TimeBucket",
    "TimeSeries",
    "Verified",
]


class Count(int):
    """The number of matching logs: an int, with `partial` set when the count
    stopped early at its limit (the total is then above the limit and below
    or at the full count)."""

    partial: bool

    def __new__(cls, value: int, partial: bool = False) -> Count:
        self = super().__new__(cls, value)
        self.partial = partial
        return self

    def __repr__(self) -> str:
        return f"Count({int(self)}, partial={self.partial})"

    def __str__(self) -> str:
        return int.__repr__(self)


@dataclass(frozen=True, slots=True)
class Bucket:
    """One bucket of a series: its blocks, inclusive, and its count."""

    first_block: int
    last_block: int
    count: int


class Series(list[Bucket]):
    """The buckets of a series, in block order, with `partial` set when the
    count stopped at its limit (the list then ends with the bucket it
    stopped in)."""

    partial: bool

    def __init__(self, buckets: list[Bucket], partial: bool = False) -> None:
        super().__init__(buckets)
        self.partial = partial

    def __repr__(self) -> str:
        return f"Series({list.__repr__(self)}, partial={self.partial})"

    @property
    def total(self) -> int:
        """The sum of the buckets: what `count` gives for the same arguments."""
        return sum(b.count for b in self)


@dataclass(frozen=True, slots=True)
class TimeBucket:
    """One bucket of a series over time: its first second (an aware UTC
    datetime; it lasts the series' width), its blocks, inclusive, and their
    count.  A bucket in which the chain made no block has count 0 and
    last_block = first_block - 1."""

    start: datetime
    first_block: int
    last_block: int
    count: int


class TimeSeries(list[TimeBucket]):
    """The buckets of a series over time, in time order, every one of the
    range's width (`every`, in seconds), with `partial` set when the count
    stopped at its limit (the list then ends with the bucket it stopped in)."""

    every: int
    partial: bool

    def __init__(self, buckets: list[TimeBucket], every: int, partial: bool = False) -> None:
        super().__init__(buckets)
        self.every = every
        self.partial = partial

    def __repr__(self) -> str:
        return f"TimeSeries({list.__repr__(self)}, every={self.every}, partial={self.partial})"

    @property
    def total(self) -> int:
        """The sum of the buckets: what `count` gives for the same blocks."""
        return sum(b.count for b in self)


@dataclass(frozen=True)
class FetcherState:
    """What the store's fetcher is doing (qev_fetcher_state_t).

    Each field was current when it was read; the fields are not read
    together at one instant, except the four about failures."""

    next: int
    """First block not yet delivered to the store."""
    height: int
    """Highest block to reach, inclusive; 0: none set."""
    range_size: int
    """Blocks of each new request, 1 to 129."""
    logs_delivered: int
    """Logs handed over since the store was opened."""
    blocks_delivered: int
    """Blocks handed over since then, empty ones too."""
    failures: int
    """Poll cycles failed in a row; 0 once a cycle succeeds."""
    failed_cycles: int
    """Poll cycles failed since the store was opened."""
    last_status: int
    """Status of the last failed cycle; 0 (QEV_OK) if none."""
    max_in_flight: int
    """Requests allowed under way at once, 1 to 32."""
    caught_up: bool
    """A height is set and `next` is past it."""
    running: bool
    """The fetcher thread runs."""
    last_failure: str
    """Message of the last ERR line of the last failed cycle; empty when none
    since the last successful cycle."""


@dataclass(frozen=True)
class ChainState:
    """What the store knows of the chain it follows (qev_chain_state_t), read
    together at one instant."""

    chain_id: int
    """eth_chainId of the store's chain; valid when `has_identity`."""
    genesis_hash: str
    """Hash of that chain's block 0, as "0x" and 64 hex digits."""
    hashes: int
    """Block hashes kept of the newest blocks, up to 256."""
    newest: int
    """Newest block whose hash is kept; valid when `hashes` > 0."""
    rollbacks: int
    """Reorganisations undone since the store was opened."""
    last_fork: int
    """Newest block the last of them kept."""
    last_depth: int
    """Blocks the last of them cut."""
    has_identity: bool
    """The store records its chain (chain.txt)."""
    halted: bool
    """The fetcher stopped until it is given another URL (another chain, or a
    fork below every kept hash); the reason is FetcherState.last_failure."""


@dataclass(frozen=True)
class Verified:
    """What `Store.verify` found."""

    problems: int
    """The problems found; 0 for a sound store."""
    lines: tuple[str, ...]
    """The library's ERR line of each problem, naming the file and what is
    wrong (without line ends)."""


@dataclass(frozen=True)
class Inserted:
    """What `Store.insert` did with its logs."""

    logs: int
    """Logs stored."""
    blocks: int
    """Blocks with logs among them."""
    removed: int
    """Logs left out because they were marked "removed": true."""


@dataclass(frozen=True)
class IndexState:
    """What the store's value index covers, as of one moment of its indexer
    (qev_index_state_t).  The logs are indexed in a file per sealed blocks
    page (a page seals 256 blocks past its end), in memory (runs) over the
    newer logs, or not at all yet; counts scan what is not indexed, with the
    same results."""

    threads: int
    """Index builds that may run at once."""
    sealed_pages: int
    """Blocks pages sealed."""
    pages_done: int
    """Of them, those dealt with: a file in use, or none."""
    pages_with_files: int
    """Sealed pages whose file is in use."""
    file_logs: int
    """Logs those files cover."""
    run_logs: int
    """Logs the runs cover."""
    unindexed_logs: int
    """Logs neither covers: counts scan them."""
    logs: int
    """The store's logs count when copied."""
    building: int
    """Page files being built now."""
    lagging: bool
    """More than one sealed page waits for its file: the runs then hold none
    of their logs, which are scanned until the files are made."""
    complete: bool
    """Every sealed page is dealt with and every newer log is in runs."""
