"""Logs as eth_getLogs answers them (dicts of "0x" texts), checked by the
rules of the library's fetcher, which `qev import` shares, and packed into
the store's log records.

A refusal names the first bad log, counted from 1, and its fault, in the
words of the fetcher's line ("log 3: item, 1 topic is too short"); a list
that holds a block's log index twice is refused as the fetcher refuses such
an answer.  Only blockNumber, address, topics, logIndex and removed are
read; other fields (data, hashes) are ignored.
"""

from __future__ import annotations

import ctypes
import struct
from collections.abc import Iterable, Mapping
from dataclasses import dataclass

from ._lib import Log

_HEX = frozenset(b"0123456789abcdefABCDEF")
_HEX_BYTES = frozenset(bytes([c]) for c in b"0123456789abcdefABCDEF")
_FIELD_MAX = 80  # bytes of a field's text kept and shown in a refusal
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


def _kept(text: str) -> bytes:
    """The bytes of a field's text that the checks see: up to a NUL, at most
    the 80 that are kept and shown."""
    return text.encode("utf-8", "surrogatepass")[:_FIELD_MAX].split(b"\0", 1)[0]


def _shown(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _quantity(raw: bytes) -> int | None:
    """"0x" and 1 to 16 hex digits, after any leading zeros beyond 16."""
    if len(raw) < 3 or not raw.startswith(b"0x"):
        return None
    digits = raw[2:]
    while len(digits) > 16 and digits[:1] == b"0":
        digits = digits[1:]
    return int(digits, 16) if len(digits) <= 16 and _HEX.issuperset(digits) else None


def _out_of_range(raw: bytes) -> bool:
    """Whether a lenient reading of a hex number (as strtoll's: blanks, a
    sign, an optional 0x, the longest run of hex digits) overflows 63 bits."""
    text = raw.lstrip(b" \t\n\v\f\r")
    negative = text[:1] == b"-"
    if text[:1] in (b"+", b"-"):
        text = text[1:]
    if text[:2] in (b"0x", b"0X") and text[2:3] and text[2:3] in _HEX_BYTES:
        text = text[2:]
    n = 0
    while n < len(text) and text[n : n + 1] in _HEX_BYTES:
        n += 1
    return n > 0 and int(text[:n], 16) > (1 << 63) - (0 if negative else 1)


def _value(text: str, size: int, out: str) -> str | None:
    """Why `text` is not "0x" (or "0X") and exactly 2 * size hex digits
    ("too short" or the form), or None."""
    raw = text.encode("utf-8", "surrogatepass").split(b"\0", 1)[0]
    if len(raw) < 2 + 2 * size:
        return "too short"
    if len(raw) != 2 + 2 * size or raw[:1] != b"0" or raw[1:2] not in (b"x", b"X") or not _HEX.issuperset(raw[2:]):
        return out
    return None


def check_log(n: int, log: object) -> CheckedLog:
    """Log number `n` (from 1) checked; ValueError naming the fault otherwise."""
    if not isinstance(log, Mapping):
        raise ValueError(f"log {n}: logs item is not object")
    block_text = log.get("blockNumber")
    if not isinstance(block_text, str):
        raise ValueError(f"log {n}: logs item, block_number is not a string")
    raw = _kept(block_text)
    if _out_of_range(raw):
        raise ValueError(f"log {n}: logs item, block_number range error")
    whole = block_text.encode("utf-8", "surrogatepass")
    # Longer than the part kept, or cut by a NUL, it is refused whatever its digits.
    block = _quantity(whole) if len(whole) <= _FIELD_MAX and b"\0" not in whole else None
    if block is None:
        raise ValueError(f'log {n}: logs item, block_number "{_shown(raw)}" is not "0x" and 1 to 16 hex digits')
    address = log.get("address")
    if not isinstance(address, str):
        raise ValueError(f"log {n}: logs item, address is not a string")
    fault = _value(address, 20, 'not "0x" and 40 hex digits')
    if fault is not None:
        raise ValueError(f"log {n}: logs item, address is {fault}")
    topics = log.get("topics")
    if not isinstance(topics, list):
        raise ValueError(f"log {n}: item, topics is not an array")
    if len(topics) > 4:
        raise ValueError(f"log {n}: logs item, too many topics")
    for k, topic in enumerate(topics):
        if not isinstance(topic, str):
            raise ValueError(f"log {n}: item, {k} topic is not a string")
        fault = _value(topic, 32, 'not "0x" and 64 hex digits')
        if fault is not None:
            raise ValueError(f"log {n}: item, {k} topic is {fault}")
    index = None
    if "logIndex" in log:
        index_text = log["logIndex"]
        if not isinstance(index_text, str):
            raise ValueError(f"log {n}: logs item, logIndex is not a string")
        encoded = index_text.encode("utf-8", "surrogatepass")
        index = _quantity(encoded) if len(encoded) <= _FIELD_MAX else None
        if index is None:
            raise ValueError(
                f'log {n}: logs item, logIndex "{_shown(_kept(index_text))}" is not "0x" and 1 to 16 hex digits'
            )
    packed_topics = b"".join(bytes.fromhex(t[2:66]) for t in topics) + _NO_TOPIC * (4 - len(topics))
    return CheckedLog(
        block=block,
        index=index,
        removed=log.get("removed") is True,
        address=bytes.fromhex(address[2:42]),
        topics=packed_topics,
    )


def repeat(logs: list[CheckedLog]) -> str | None:
    """The refusal of logs that hold a block's log index twice (the lowest
    such block, and its lowest such index), or None."""
    seen: set[tuple[int, int]] = set()
    repeats = []
    for log in logs:
        if log.index is not None:
            key = (log.block, log.index)
            if key in seen:
                repeats.append(key)
            seen.add(key)
    if not repeats:
        return None
    block, index = min(repeats)
    return f"logs item, logIndex 0x{index:x} repeats in block {block}"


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
