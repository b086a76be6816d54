"""Checking of count arguments, shared by `Store.count` and `Client.count`.

Every refusal names the argument and the value at fault, in the words of
`qev count` ("'0x12' is not an address (0x and exactly 40 hex digits)"),
prefixed with the field as `qev serve` names it ("address[2]: ...",
"topics[1][0]: ..."): the library decodes hex permissively and would count
a mistyped value as a silent zero.  Values are "0x" texts or bytes (20 for
an address, 32 for a topic); one value or a list or tuple of alternatives
per position, None for any.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from datetime import timedelta
from typing import NamedTuple, Union

Value = Union[str, bytes, bytearray, memoryview]
"""One address or topic: "0x" and hex digits, or its raw bytes."""
Values = Union[Value, Sequence[Value], None]
"""One value, a list of alternatives, or None for any."""
Block = Union[int, str]
"""A block number: an int, or text as `qev count` takes it (decimal, or 0x and hex digits)."""

Every = Union[str, timedelta]
"""The width of a bucket of time: "1h", "6h", "1d", "1w", "2w" (hours, UTC
days, weeks from Monday), or a timedelta of whole seconds."""

U64_MAX = (1 << 64) - 1
I64_MAX = (1 << 63) - 1
_SHOWN = 80  # characters of a refused value echoed back
_HEX = frozenset("0123456789abcdefABCDEF")
_LISTS = {size: re.compile(f"(?:0x[0-9a-fA-F]{{{2 * size}}},)*") for size in (20, 32)}  # "v,v,...,"


class Filter(NamedTuple):
    """A checked filter: the values as "0x" texts, the range and the limit."""

    addresses: tuple[str, ...]
    topics: tuple[tuple[str, ...], tuple[str, ...], tuple[str, ...], tuple[str, ...]]
    from_block: int
    to_block: int | None  # None: the newest block
    limit: int  # 0: none


def _shown(value: object) -> str:
    text = value if isinstance(value, str) else repr(value)
    return "'" + (text[:_SHOWN] + "..." if len(text) > _SHOWN else text) + "'"


def _kind(value: object) -> str:
    return type(value).__name__


def _hex_value(field: str, value: object, size: int, what: str) -> str:
    digits = 2 * size
    if isinstance(value, str):
        if len(value) == 2 + digits and value.startswith("0x") and _HEX.issuperset(value[2:]):
            return value
        raise ValueError(f"{field}: {_shown(value)} is not {what} (0x and exactly {digits} hex digits)")
    if isinstance(value, (bytes, bytearray, memoryview)):
        raw = bytes(value)
        if len(raw) == size:
            return "0x" + raw.hex()
        raise ValueError(
            f"{field}: {len(raw)} bytes are not {what} ({size} bytes, or 0x and exactly {digits} hex digits)"
        )
    raise TypeError(f"{field}: must be {what} (a 0x string or {size} bytes), not {_kind(value)}")


def _alternatives(field: str, values: object, size: int, what: str, plural: str) -> tuple[str, ...]:
    if values is None:
        return ()
    if isinstance(values, (str, bytes, bytearray, memoryview)):
        return (_hex_value(field, values, size, what),)
    if isinstance(values, (list, tuple)):
        # A list of texts is checked in one pass; the value by value walk
        # converts bytes and names the first bad value.
        if all(type(v) is str for v in values) and _LISTS[size].fullmatch(",".join(values) + ","):
            return tuple(values)
        return tuple(_hex_value(f"{field}[{i}]", v, size, what) for i, v in enumerate(values))
    raise TypeError(f"{field}: must be {what} or a list of {plural}, not {_kind(values)}")


def block_number(field: str, value: object) -> int:
    """A block number from an int or from text (decimal, or 0x and hex digits)."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{field}: must be a block number (int or str), not {_kind(value)}")
    if isinstance(value, int):
        if 0 <= value <= U64_MAX:
            return value
    else:
        text = value
        if len(text) > 2 and text[0] == "0" and text[1] in "xX":
            n = int(text[2:], 16) if _HEX.issuperset(text[2:]) else None
        else:
            n = int(text) if text.isascii() and text.isdigit() else None
        if n is not None and n <= U64_MAX:
            return n
    raise ValueError(f"{field}: {_shown(str(value))} is not a block number (decimal, or 0x and hex digits)")


def positive(field: str, value: object) -> int:
    """A limit: a whole number from 1 to 2^63 - 1."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{field}: must be a positive number (int), not {_kind(value)}")
    if 0 < value <= I64_MAX:
        return value
    raise ValueError(f"{field}: '{value}' is not a positive number")


def check(
    address: Values = None,
    topics: Sequence[Values] | None = None,
    from_block: Block = 0,
    to_block: Block | None = None,
    limit: int | None = None,
) -> Filter:
    """The checked filter of count's arguments; ValueError or TypeError naming the field otherwise."""
    addresses = _alternatives("address", address, 20, "an address", "addresses")
    positions: list[tuple[str, ...]] = [(), (), (), ()]
    if topics is not None:
        if isinstance(topics, (str, bytes, bytearray, memoryview)) or not isinstance(topics, (list, tuple)):
            raise TypeError(f"topics: must be a list of positions (each None, a topic or a list), not {_kind(topics)}")
        if len(topics) > 4:
            raise ValueError(f"topics: has {len(topics)} positions; a log has at most 4 topics")
        for k, position in enumerate(topics):
            positions[k] = _alternatives(f"topics[{k}]", position, 32, "a topic", "topics")
    first = block_number("from_block", from_block)
    last = None if to_block is None else block_number("to_block", to_block)
    if last is not None and first > last:
        raise ValueError(f"from_block: block {first} is above to_block {last}")
    return Filter(
        addresses=addresses,
        topics=(positions[0], positions[1], positions[2], positions[3]),
        from_block=first,
        to_block=last,
        limit=0 if limit is None else positive("limit", limit),
    )


def every_blocks(every: object) -> int:
    """The width in blocks of a bucket of a series, checked: 1 to 2^64 - 1."""
    width = block_number("every", every)
    if width == 0:
        raise ValueError("every: '0' is not a positive number")
    return width


_EVERY = re.compile(r"([0-9]+)([hdw])")
_UNITS = {"h": 3600, "d": 86400, "w": 604800}
MAX_SECONDS = 1 << 62  # the widest bucket of time the library takes


def every_seconds(every: object) -> int:
    """The width in seconds of a bucket of time, checked: 1 to 2^62."""
    if isinstance(every, timedelta):
        seconds, rest = divmod(every, timedelta(seconds=1))
        if rest or not 0 < seconds <= MAX_SECONDS:
            raise ValueError(f"every: {every!r} is not a positive whole number of seconds up to 2^62")
        return seconds
    if not isinstance(every, str):
        raise TypeError(f"every: must be a text such as '1d' or a timedelta, not {_kind(every)}")
    m = _EVERY.fullmatch(every)
    if m is None:
        raise ValueError(f"every: {_shown(every)} is not a positive number of hours, days or weeks (1h, 1d, 1w)")
    seconds = int(m.group(1)) * _UNITS[m.group(2)]
    if not 0 < seconds <= MAX_SECONDS:
        raise ValueError(f"every: {_shown(every)} is not a positive number of hours, days or weeks up to 2^62 s")
    return seconds


def every_text(seconds: int) -> str:
    """The width as `qev serve` takes it ("1d", "6h", "2w"); ValueError for
    one that is not a whole number of hours."""
    for unit, size in (("w", 604800), ("d", 86400), ("h", 3600)):
        if seconds % size == 0:
            return f"{seconds // size}{unit}"
    raise ValueError(f"every: {seconds} seconds is not a whole number of hours, as a server takes it")
