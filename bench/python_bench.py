#!/usr/bin/env python3
"""Counts per second from Python, in one run on one store:

- package   logsvandrel's Store.count (checks, query record, the call)
- ctypes    qev_query through ctypes on a record prepared once: the floor
            of any ctypes binding
- sqlite3   Python's sqlite3 module on the benchmark's SQLite database of
            the same logs (compare_bench's table, indexes and SQL)
- C API     qev_query from C, and SQLite from C, as compare_bench measures
            them in the same run, just before

for the popular_address and rare_address queries of the comparison
(contract ids 0 and 99,999), and its 100_addresses query (a long list),
over the newest 100 blocks and the whole store.
The binding's per-call overhead is package minus C API, in microseconds;
a count over a range above the store (no block to look at) shows the
package's fixed cost alone.  Every count is checked against SQLite's and
against the C API's; the program exits with status 1 if any differ.

compare_bench builds the store and the SQLite database into its cache
directory when they are missing, and this program reads them there.

Usage: bench/python_bench.py [--store NAME:BLOCKS[:LOGS_PER_BLOCK]] [--seconds S]
                             [--threads N] [--json FILE]
Environment: QEV_BENCH_DIR (/tmp/qev-bench), QEV_BENCH_SEED (1),
QEV_BENCH_STORES (the store when --store is not given; its first entry),
QEV_COMPARE_BENCH (default build/release/bench/compare_bench),
LOGSVANDREL_LIBRARY (default build/release/liblogsvandrel.so.1).
"""

from __future__ import annotations

import argparse
import ctypes
import json
import math
import os
import pathlib
import sqlite3
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
os.environ.setdefault("LOGSVANDREL_LIBRARY", str(ROOT / "build" / "release" / "liblogsvandrel.so.1"))
sys.path.insert(0, str(ROOT / "python"))

import logsvandrel  # noqa: E402
from logsvandrel._lib import Query, library  # noqa: E402

MEAN_LOGS_PER_BLOCK = 260.0  # the workload's default density
# The comparison's queries by name: their contract ids (bench/workload.cpp).
QUERIES = {
    "popular_address": [0],
    "rare_address": [99_999],
    "100_addresses": [math.floor(1.1**i + 0.5) + i - 1 for i in range(100)],
}
M64 = (1 << 64) - 1


def splitmix(x: int) -> int:
    x = (x + 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def address_of(seed: int, contract: int) -> bytes:
    """The workload's address bytes of a contract id (bench/workload.cpp)."""
    k = splitmix(seed ^ (1 << 56) ^ contract)
    out = b""
    while len(out) < 20:
        k = splitmix(k)
        out += struct.pack("<Q", k)
    return out[:20]


def parse_store(text: str) -> tuple[str, int, float]:
    parts = text.split(",")[0].split(":")
    lpb = float(parts[2]) if len(parts) > 2 and float(parts[2]) > 0 else MEAN_LOGS_PER_BLOCK
    return parts[0], int(parts[1]), lpb


def dataset_dir(cache: str, blocks: int, seed: int, lpb: float) -> pathlib.Path:
    base = f"{cache}/{blocks}-{seed}"
    if lpb != MEAN_LOGS_PER_BLOCK:
        base += f"-{lpb:g}"
    return pathlib.Path(base)


def per_call(fn: object, seconds: float) -> tuple[float, int]:
    """Seconds per call of fn() over at least `seconds`, and its result."""
    f = fn  # type: ignore[assignment]
    result = f()  # type: ignore[operator]
    n, batch = 0, 1
    start = time.perf_counter()
    while True:
        for _ in range(batch):
            f()  # type: ignore[operator]
        n += batch
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed / n, result
        batch = min(batch * 2, 1 << 16)


def wait_indexer_idle(limit: float = 900) -> float:
    """For a library without qev_index_wait: waits until the process's other
    threads (the store's indexer) use no CPU for two quarter-seconds in a
    row; the seconds waited."""
    start = time.monotonic()
    quiet = 0
    while quiet < 2 and time.monotonic() - start < limit:
        p0, t0 = time.process_time(), time.thread_time()
        time.sleep(0.25)
        busy = (time.process_time() - p0) - (time.thread_time() - t0)
        quiet = quiet + 1 if busy < 0.005 else 0
    return time.monotonic() - start


def run_compare(bench: str, store: str, name: str, seconds: float) -> dict[str, dict[str, float]]:
    """compare_bench's figures for the same queries: name -> {ns, count}."""
    wanted = "|".join(QUERIES)
    env = dict(os.environ, QEV_BENCH_STORES=store, QEV_BENCH_INSERT_LOGS="1000", QEV_BENCH_SYNC_RANGES="1")
    args = [
        bench,
        f"--benchmark_filter=^query/{name}/({wanted})/(newest_100|all)/(ours|sqlite)$",
        "--benchmark_format=json",
        f"--benchmark_min_time={seconds}",
    ]
    r = subprocess.run(args, env=env, stdout=subprocess.PIPE, check=True, stdin=subprocess.DEVNULL)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        out[b["name"]] = {"ns": b["real_time"] * scale[b["time_unit"]], "count": b.get("count", -1)}
    return out


def sql_for(values: list[bytes]) -> str:
    """compare_bench's statement for an address filter."""
    base = "SELECT count(*) FROM logs WHERE block BETWEEN ?1 AND ?2 AND address "
    if len(values) == 1:
        return base + "= (SELECT id FROM addresses WHERE value = ?)"
    return base + "IN (SELECT id FROM addresses WHERE value IN (" + ",".join("?" * len(values)) + "))"


def main() -> int:
    p = argparse.ArgumentParser(
        description=(__doc__ or "").split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--store", default=os.environ.get("QEV_BENCH_STORES", "unsealed:20000:250"))
    p.add_argument("--seconds", type=float, default=float(os.environ.get("QEV_BENCH_SECONDS", "0.5")))
    p.add_argument("--threads", type=int, default=4, help="threads for the parallel figure (default 4)")
    p.add_argument("--json", help="also write the figures to this file")
    o = p.parse_args()
    cache = os.environ.get("QEV_BENCH_DIR", "/tmp/qev-bench")
    seed = int(os.environ.get("QEV_BENCH_SEED", "1"))
    name, blocks_asked, lpb = parse_store(o.store)
    store_text = o.store.split(",")[0]
    compare_bench = os.environ.get("QEV_COMPARE_BENCH", str(ROOT / "build" / "release" / "bench" / "compare_bench"))

    print(f"compare_bench on {store_text}: the C API and SQLite from C", file=sys.stderr)
    c_figures = run_compare(compare_bench, store_text, name, o.seconds)
    base = dataset_dir(cache, blocks_asked, seed, lpb)
    store = logsvandrel.open(base / "store")
    started = time.monotonic()
    if hasattr(library(), "qev_index_wait"):
        if not store.wait_indexed().complete:
            print("the value index did not complete: counts scan", file=sys.stderr)
        waited = time.monotonic() - started
    else:
        waited = wait_indexer_idle()
    blocks = store.blocks
    print(f"{name}: {blocks} blocks, {store.logs} logs; value index ready after {waited:.1f} s", file=sys.stderr)
    db = sqlite3.connect(f"file:{base / 'logs.sqlite'}?mode=ro", uri=True, check_same_thread=False)
    db.execute("PRAGMA mmap_size=68719476736")
    db.execute("PRAGMA cache_size=-2000000")

    lib = library()
    handle = store._guard._handle
    rows = []
    failures = []
    ranges = {"newest_100": (blocks - 100, blocks - 1), "all": (0, blocks - 1)}
    texts_of: dict[str, list[str]] = {}
    for query, contracts in QUERIES.items():
        values = [address_of(seed, c) for c in contracts]
        texts = texts_of[query] = ["0x" + v.hex() for v in values]
        record = ctypes.POINTER(Query)()
        lib.qev_query_alloc(ctypes.byref(record), len(texts), (ctypes.c_uint64 * 4)())
        encoded = [t.encode() for t in texts]
        for i, e in enumerate(encoded):
            record.contents.addresses[i].encoded = e
        record.contents.limit = 0
        total = ctypes.c_int64()
        sql, params = sql_for(values), tuple(values)
        for label, (first, last) in ranges.items():
            if first < 0:
                continue
            record.contents.from_block, record.contents.to_block = first, last

            def raw() -> int:
                lib.qev_query(handle, record, ctypes.byref(total))
                return total.value

            arg = texts[0] if len(texts) == 1 else texts
            t_pkg, n_pkg = per_call(lambda: store.count(address=arg, from_block=first, to_block=last), o.seconds)
            t_raw, n_raw = per_call(raw, o.seconds)
            t_sql, n_sql = per_call(lambda: db.execute(sql, (first, last) + params).fetchone()[0], o.seconds)
            c = c_figures.get(f"query/{name}/{query}/{label}/ours", {})
            c_sql = c_figures.get(f"query/{name}/{query}/{label}/sqlite", {})
            n_c = int(c.get("count", -1))
            if not (n_pkg == n_raw == n_sql == n_c):
                failures.append(f"{query}/{label}: package {n_pkg}, ctypes {n_raw}, sqlite3 {n_sql}, C API {n_c}")
            rows.append(
                {
                    "query": query,
                    "range": label,
                    "count": int(n_pkg),
                    "package_us": t_pkg * 1e6,
                    "ctypes_us": t_raw * 1e6,
                    "sqlite3_us": t_sql * 1e6,
                    "c_api_us": c.get("ns", float("nan")) / 1e3,
                    "sqlite_c_us": c_sql.get("ns", float("nan")) / 1e3,
                }
            )
        lib.qev_query_free(record)

    t_empty, _ = per_call(lambda: store.count(address="0x" + "11" * 20, from_block=blocks + 1000), o.seconds)

    # Threads: the calls release the GIL, so counts of several threads
    # overlap; what they share is the Python side of each call.
    threaded = []
    for query in ("popular_address", "100_addresses"):
        texts = texts_of[query]
        arg = texts[0] if len(texts) == 1 else texts
        one, _ = per_call(lambda: store.count(address=arg), o.seconds)
        done = [0]
        stop_at = time.perf_counter() + max(o.seconds, 0.05)

        def worker() -> None:
            n = 0
            while time.perf_counter() < stop_at:
                store.count(address=arg)
                n += 1
            done.append(n)

        start = time.perf_counter()
        workers = [threading.Thread(target=worker) for _ in range(o.threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        threaded.append((query, 1 / one, sum(done) / (time.perf_counter() - start)))
    store.close()
    db.close()

    print(f"\nstore {name}: {blocks} blocks; microseconds per count (counts per second)")
    print(f"{'query':16} {'range':11} {'count':>9} {'package':>18} {'ctypes floor':>18} {'C API':>18} "
          f"{'sqlite3 (Python)':>20} {'SQLite (C)':>18} {'overhead us':>11}")
    for r in rows:
        def cell(us: float) -> str:
            return f"{us:9.2f} ({1e6 / us:8.0f})" if us == us and us > 0 else f"{'-':>18}"

        print(f"{r['query']:16} {r['range']:11} {r['count']:9} {cell(r['package_us'])} {cell(r['ctypes_us'])} "
              f"{cell(r['c_api_us'])} {cell(r['sqlite3_us']):>20} {cell(r['sqlite_c_us'])} "
              f"{r['package_us'] - r['c_api_us']:11.2f}")
    print(f"count over a range above the store (the package's fixed cost): {t_empty * 1e6:.2f} us")
    for query, one_rate, many_rate in threaded:
        print(f"{query}/all: {one_rate:.0f} counts/s on one thread, {many_rate:.0f} counts/s on "
              f"{o.threads} threads ({many_rate / one_rate:.2f}x)")
    if o.json:
        pathlib.Path(o.json).write_text(
            json.dumps({"store": name, "blocks": blocks, "rows": rows, "empty_us": t_empty * 1e6,
                        "threads": o.threads, "threaded": threaded}, indent=1)
        )
    if failures:
        print("count mismatch: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
