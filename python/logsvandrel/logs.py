"""Logs as eth_getLogs answers them (dicts of "0x" texts), checked as
`qev import` checks them and packed into the store's log records.

A refusal names the first bad log, counted from 1, and its fault, in
`qev import`'s words ("log 3: topic 1 is not "0x" and 64 hex digits").
Only blockNumber, address, topics, logIndex and removed are read; other
fields (data, hashes) are ignored.
"""

from __future__ import annotations

import ctypes
import struct
from collections.abc import Iterable, Mapping
from dataclasses import dataclass

from ._lib import Log

_HEX = frozenset("0123456789abcdefABCDEF")
_RECORD = ctypes.sizeof(Log)
_PACK = struct.Struct("<Q20s128s")
_NO_TOPIC = bytes(32)


@dataclass(frozen=True)
class CheckedLog:
    """One log that passed the checks."""

    block: int
    index: int | None  # its logIndex, when it has one
    removed: bool  # "removed": true: a log of a block the chain no longer holds
    address: bytes  # 20 bytes
    topics: bytes  # 4 x 32 bytes, absent topics zero


def _quantity(text: str) -> int | None:
    if 3 <= len(text) <= 18 and text.startswith("0x") and _HEX.issuperset(text[2:]):
        return int(text[2:], 16)
    return None


def _is_hex(value: object, digits: int) -> bool:
    return (
        isinstance(value, str) and len(value) == 2 + digits and value.startswith("0x") and _HEX.issuperset(value[2:])
    )


def check_log(n: int, log: object) -> CheckedLog:
    """Log number `n` (from 1) checked; ValueError naming the fault otherwise."""
    if not isinstance(log, Mapping):
        raise ValueError(f"log {n}: is not an object")
    block_text = log.get("blockNumber")
    if not isinstance(block_text, str):
        raise ValueError(f"log {n}: blockNumber is missing or not a string")
    block = _quantity(block_text)
    if block is None:
        raise ValueError(f'log {n}: blockNumber "{block_text[:1024]}" is not "0x" and 1 to 16 hex digits')
    if block > (1 << 63) - 1:
        raise ValueError(f"log {n}: blockNumber {block_text} is beyond 0x7fffffffffffffff")
    address = log.get("address")
    if not _is_hex(address, 40):
        raise ValueError(f'log {n}: address is not "0x" and 40 hex digits')
    topics = log.get("topics")
    if not isinstance(topics, list):
        raise ValueError(f"log {n}: topics is missing or not an array")
    if len(topics) > 4:
        raise ValueError(f"log {n}: has more than 4 topics")
    for k, topic in enumerate(topics):
        if not _is_hex(topic, 64):
            raise ValueError(f'log {n}: topic {k} is not "0x" and 64 hex digits')
    index = None
    if "logIndex" in log:
        index_text = log["logIndex"]
        index = _quantity(index_text) if isinstance(index_text, str) else None
        if index is None:
            raise ValueError(f'log {n}: logIndex is not "0x" and 1 to 16 hex digits')
    packed_topics = b"".join(bytes.fromhex(t[2:]) for t in topics) + _NO_TOPIC * (4 - len(topics))
    return CheckedLog(
        block=block,
        index=index,
        removed=log.get("removed") is True,
        address=bytes.fromhex(address[2:]),  # type: ignore[index]
        topics=packed_topics,
    )


def check_logs(logs: Iterable[object]) -> list[CheckedLog]:
    """Every log checked, in the order given."""
    return [check_log(n, log) for n, log in enumerate(logs, 1)]


def pack(logs: list[CheckedLog]) -> tuple[ctypes.Array[Log], bytearray]:
    """The records of `logs` (the array, and the buffer it lives in, to keep alive)."""
    buf = bytearray(_RECORD * len(logs))
    at = 0
    for log in logs:
        _PACK.pack_into(buf, at, log.block, log.address, log.topics)
        at += _RECORD
    return (Log * len(logs)).from_buffer(buf), buf
