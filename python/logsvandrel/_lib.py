"""The shared library, found and loaded once, with the prototypes of the calls
the package makes and the plain records of include/logsvandrel.h.

The library is looked for, in this order: the file LOGSVANDREL_LIBRARY
names (and nothing else when it is set); liblogsvandrel.so.1 through the
dynamic loader (LD_LIBRARY_PATH, the loader's cache, /lib and /usr/lib);
the lib directories of the install prefixes /usr/local, sys.prefix and
sys.base_prefix.  Loading happens on first use, not at import, so that the
package and its documentation import without the library.
"""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from typing import Any
from ctypes import POINTER, Structure, c_bool, c_char, c_char_p, c_int, c_int32, c_int64, c_uint8, c_uint64, c_void_p

from .errors import LibraryNotFoundError

SONAME = "liblogsvandrel.so.1"
ENV_VAR = "LOGSVANDREL_LIBRARY"

Status = c_int  # qev_status_t


class QueryAddress(Structure):
    """qev_query_address_t: 40 bytes."""

    _fields_ = [("encoded", c_char_p), ("hash", c_uint64), ("decoded", c_uint8 * 20)]


class QueryTopic(Structure):
    """qev_query_topic_t: 48 bytes."""

    _fields_ = [("encoded", c_char_p), ("hash", c_uint64), ("decoded", c_uint8 * 32)]


class Query(Structure):
    """qev_query_t: 112 bytes on LP64."""

    _fields_ = [
        ("addresses", POINTER(QueryAddress)),
        ("topics", POINTER(QueryTopic) * 4),
        ("from_block", c_uint64),
        ("to_block", c_uint64),
        ("limit", c_int64),
        ("addresses_len", c_uint64),
        ("topics_len", c_uint64 * 4),
        ("has_addresses", c_bool),
        ("has_topics", c_bool),
    ]


class Log(Structure):
    """qev_log_t: one log as the store receives it."""

    _fields_ = [("block_number", c_uint64), ("address", c_uint8 * 20), ("topics", (c_uint8 * 32) * 4)]


class FetcherStateRecord(Structure):
    """qev_fetcher_state_t."""

    _fields_ = [
        ("next", c_uint64),
        ("height", c_uint64),
        ("range_size", c_uint64),
        ("logs_delivered", c_uint64),
        ("blocks_delivered", c_uint64),
        ("failures", c_uint64),
        ("failed_cycles", c_uint64),
        ("last_status", Status),
        ("max_in_flight", c_int32),
        ("caught_up", c_bool),
        ("running", c_bool),
        ("last_failure", c_char * 256),
    ]


class ChainStateRecord(Structure):
    """qev_chain_state_t."""

    _fields_ = [
        ("chain_id", c_uint64),
        ("genesis_hash", c_uint8 * 32),
        ("hashes", c_uint64),
        ("newest", c_uint64),
        ("rollbacks", c_uint64),
        ("last_fork", c_uint64),
        ("last_depth", c_uint64),
        ("has_identity", c_bool),
        ("halted", c_bool),
    ]


class IndexStateRecord(Structure):
    """qev_index_state_t."""

    _fields_ = [
        ("threads", c_uint64),
        ("sealed_pages", c_uint64),
        ("pages_done", c_uint64),
        ("pages_with_files", c_uint64),
        ("file_logs", c_uint64),
        ("run_logs", c_uint64),
        ("unindexed_logs", c_uint64),
        ("logs", c_uint64),
        ("building", c_uint64),
        ("lagging", c_int32),
        ("complete", c_int32),
    ]


class BlockTimeRecord(Structure):
    """qev_block_time_t: a block and its timestamp."""

    _fields_ = [("block", c_uint64), ("time", c_uint64)]


class TimeBucketRecord(Structure):
    """qev_time_bucket_t: 32 bytes."""

    _fields_ = [("start", c_int64), ("first_block", c_uint64), ("last_block", c_uint64), ("count", c_int64)]


Handle = c_void_p  # qev_t *
LogFn = ctypes.CFUNCTYPE(None, c_int, c_char_p, c_void_p)  # qev_log_fn_t

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "qev_strerror": (c_char_p, [c_int]),
    "qev_set_log": (None, [LogFn, c_void_p, c_int]),
    "qev_open": (Status, [c_char_p, c_uint64, POINTER(Handle)]),
    "qev_free": (None, [Handle]),
    "qev_blocks_count": (Status, [Handle, POINTER(c_uint64)]),
    "qev_logs_count": (Status, [Handle, POINTER(c_uint64)]),
    "qev_insert": (Status, [Handle, c_uint64, c_void_p]),
    "qev_rollback": (Status, [Handle, c_uint64]),
    "qev_query_alloc": (Status, [POINTER(POINTER(Query)), c_uint64, POINTER(c_uint64)]),
    "qev_query_free": (None, [POINTER(Query)]),
    "qev_query": (Status, [Handle, POINTER(Query), POINTER(c_int64)]),
    "qev_set_upstream": (Status, [Handle, c_char_p]),
    "qev_set_start": (Status, [Handle, c_uint64]),
    "qev_update_height": (Status, [Handle, c_uint64]),
    "qev_fetcher_state": (Status, [Handle, POINTER(FetcherStateRecord)]),
    "qev_check_chain": (Status, [Handle, c_char_p]),
    "qev_chain_state": (Status, [Handle, POINTER(ChainStateRecord)]),
    "qev_verify": (Status, [Handle, POINTER(c_uint64)]),
    "qev_query_series": (
        Status,
        [Handle, POINTER(Query), c_uint64, POINTER(c_int64), c_uint64, POINTER(c_uint64)],
    ),
}

# Calls of newer libraries: declared when the library has them, and a call
# of one it lacks raises LibraryNotFoundError naming it.
_OPTIONAL_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "qev_open_reader": (Status, [c_char_p, c_uint64, POINTER(Handle)]),
    "qev_set_index_threads": (Status, [Handle, c_uint64]),
    "qev_index_state": (Status, [Handle, POINTER(IndexStateRecord)]),
    "qev_index_wait": (Status, [Handle, c_int64, POINTER(IndexStateRecord)]),
    "qev_query_time_series": (
        Status,
        [Handle, POINTER(Query), c_uint64, POINTER(TimeBucketRecord), c_uint64, POINTER(c_uint64)],
    ),
    "qev_block_time": (Status, [Handle, c_uint64, POINTER(c_uint64)]),
    "qev_timestamps_missing": (
        Status,
        [Handle, c_uint64, c_uint64, POINTER(c_uint64), POINTER(c_uint64), POINTER(c_uint64)],
    ),
    "qev_set_timestamps": (Status, [Handle, c_uint64, POINTER(BlockTimeRecord)]),
}

_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def _candidates() -> list[tuple[str, str]]:
    """(how it is named to the loader, where it was looked for) in order."""
    out = [(SONAME, "the dynamic loader's search path")]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    seen = set()
    for prefix in ("/usr/local", sys.prefix, sys.base_prefix):
        for libdir in ("lib", os.path.join("lib", multiarch) if multiarch else "", "lib64"):
            if not libdir:
                continue
            path = os.path.join(prefix, libdir, SONAME)
            if path not in seen:
                seen.add(path)
                out.append((path, path))
    return out


def _load() -> ctypes.CDLL:
    explicit = os.environ.get(ENV_VAR)
    tried: list[str] = []
    lib = None
    if explicit:
        try:
            lib = ctypes.CDLL(explicit)
        except OSError as e:
            raise LibraryNotFoundError(f"{ENV_VAR}={explicit} cannot be loaded: {e}", tried=[explicit]) from None
    else:
        for name, where in _candidates():
            if os.path.isabs(name) and not os.path.exists(name):
                tried.append(f"{where}: absent")
                continue
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError as e:
                tried.append(f"{where}: {e}")
        if lib is None:
            raise LibraryNotFoundError(
                f"{SONAME} was not found; install the library (cmake --install) or set {ENV_VAR} to its file. "
                "Looked in: " + "; ".join(tried),
                tried=tried,
            )
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFoundError(f"{lib._name} is not liblogsvandrel: it lacks {name}", tried=tried) from None
        fn.restype = restype
        fn.argtypes = argtypes
    for name, (restype, argtypes) in _OPTIONAL_PROTOTYPES.items():
        fn = getattr(lib, name, None)
        if fn is not None:
            fn.restype = restype
            fn.argtypes = argtypes
    return lib


def function(lib: ctypes.CDLL, name: str) -> Any:
    """One of the optional calls, or LibraryNotFoundError when this library lacks it."""
    fn = getattr(lib, name, None)
    if fn is None:
        raise LibraryNotFoundError(f"{lib._name} has no {name}: it is older than this package", tried=[lib._name])
    return fn


def library() -> ctypes.CDLL:
    """The loaded library, with its diagnostic lines routed to logging."""
    global _library
    lib = _library
    if lib is not None:
        return lib
    with _lock:
        if _library is None:
            lib = _load()
            from . import _log

            _log.install(lib)
            _library = lib
        return _library


def strerror(status: int) -> str:
    """qev_strerror: the library's message of a status code."""
    text = library().qev_strerror(status)
    return text.decode("utf-8", "replace") if text else "ok"
