"""The brute-force reference: logs made from a seed, and the count of a
filter over them, written as plainly as possible."""

from __future__ import annotations

import random
from collections.abc import Sequence

ADDRESSES = ["0x" + f"{i + 1:02x}" * 20 for i in range(5)]
TOPICS = ["0x" + f"{0x30 + i:02x}" * 32 for i in range(6)]


def make_logs(rng: random.Random, blocks: int, first: int = 1) -> list[dict[str, object]]:
    """eth_getLogs-shaped logs for blocks first..first + blocks - 1: 0 to 6
    logs a block, the first address and topic far more frequent than the
    others, 0 to 4 topics each."""
    out: list[dict[str, object]] = []
    weights = [40, 20, 10, 5, 1]
    for b in range(first, first + blocks):
        for i in range(rng.randrange(7)):
            topics = [rng.choices(TOPICS, weights=[30, 10, 5, 5, 2, 1])[0] for _ in range(rng.randrange(5))]
            out.append(
                {
                    "address": rng.choices(ADDRESSES, weights=weights)[0],
                    "topics": topics,
                    "data": "0x",
                    "blockNumber": hex(b),
                    "logIndex": hex(i),
                    "removed": False,
                }
            )
    return out


def _as_text(v: object) -> str:
    return "0x" + bytes(v).hex() if isinstance(v, (bytes, bytearray)) else str(v).lower()


def _options(values: object) -> set[str] | None:
    if values is None:
        return None
    if isinstance(values, (str, bytes, bytearray)):
        return {_as_text(values)}
    return {_as_text(v) for v in values}  # type: ignore[union-attr]


def brute_count(
    logs: Sequence[dict[str, object]],
    address: object = None,
    topics: Sequence[object] | None = None,
    from_block: int = 0,
    to_block: int | None = None,
) -> int:
    """The logs of blocks from_block..to_block matching the filter."""
    want_address = _options(address)
    want_topics = [_options(t) for t in (topics or [])]
    n = 0
    for log in logs:
        block = int(str(log["blockNumber"]), 16)
        if block < from_block or (to_block is not None and block > to_block):
            continue
        if want_address is not None and str(log["address"]).lower() not in want_address:
            continue
        have = [str(t).lower() for t in log["topics"]]  # type: ignore[attr-defined]
        have += ["0x" + "00" * 32] * (4 - len(have))
        if any(w is not None and have[k] not in w for k, w in enumerate(want_topics)):
            continue
        n += 1
    return n


def brute_limited(
    logs: Sequence[dict[str, object]],
    last_block: int,
    limit: int,
    address: object = None,
    topics: Sequence[object] | None = None,
) -> tuple[int, bool]:
    """The count of blocks 0..last_block with a limit, by the library's rule:
    the limit is tested at the top of each block, so the scan stops (partial)
    once the blocks counted already hold more than `limit` matches while a
    block of the range remains."""
    per_block: dict[int, int] = {}
    for log in logs:
        b = int(str(log["blockNumber"]), 16)
        per_block[b] = per_block.get(b, 0) + brute_count([log], address, topics)
    total = 0
    for b in range(last_block + 1):
        if total > limit:
            return total, True
        total += per_block.get(b, 0)
    return total, False
