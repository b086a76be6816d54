"""Several Python threads on one store: counting while another inserts, and
closing while others count."""

from __future__ import annotations

import pathlib
import random
import threading
import time

import logsvandrel

from .reference import ADDRESSES, TOPICS, brute_count, make_logs

FILTERS = [
    {},
    {"address": ADDRESSES[0]},
    {"topics": [TOPICS[0], None, TOPICS[1]]},
    {"address": [ADDRESSES[1], ADDRESSES[4]], "topics": [None, TOPICS[0]]},
]


def _batches(logs: list[dict[str, object]], blocks_per_batch: int) -> list[list[dict[str, object]]]:
    out: list[list[dict[str, object]]] = [[]]
    first = int(str(logs[0]["blockNumber"]), 16)
    for log in logs:
        if (int(str(log["blockNumber"]), 16) - first) // blocks_per_batch >= len(out):
            out.append([])
        out[-1].append(log)
    return out


def test_threads_count_while_another_inserts(datadir: pathlib.Path) -> None:
    logs = make_logs(random.Random(11), blocks=3000)
    final = [brute_count(logs, f.get("address"), f.get("topics")) for f in FILTERS]
    errors: list[BaseException] = []
    done = threading.Event()
    running = threading.Barrier(7)  # the six readers count before the first insert
    seen: list[list[int]] = []

    with logsvandrel.open(datadir) as s:

        def reader(k: int) -> None:
            mine: list[int] = []
            seen.append(mine)
            f = FILTERS[k % len(FILTERS)]
            try:
                mine.append(s.count(**f))
                running.wait()
                while not done.is_set():
                    mine.append(s.count(**f))
                mine.append(s.count(**f))
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        readers = [threading.Thread(target=reader, args=(k,)) for k in range(6)]
        for t in readers:
            t.start()
        running.wait()
        try:
            for batch in _batches(logs, 50):
                s.insert(batch)
        finally:
            done.set()
            for t in readers:
                t.join()
        assert not errors, errors
        for k, counts in enumerate(seen):
            want = final[k % len(FILTERS)]
            # Inserts only append: each thread's counts never go down and end
            # at the brute force.
            assert counts == sorted(counts) and counts[-1] == want, k
            assert all(0 <= c <= want for c in counts)
        assert sum(len(c) for c in seen) > len(seen) * 2  # they did count during the inserts
        assert [s.count(**f) for f in FILTERS] == final


def test_closing_while_others_count_refuses_them_cleanly(datadir: pathlib.Path) -> None:
    with logsvandrel.open(datadir) as s:
        s.insert(make_logs(random.Random(12), blocks=2000))
    s = logsvandrel.open(datadir)
    want = s.count(topics=[TOPICS[0]])
    ended: list[object] = []
    started = threading.Barrier(9)

    def reader() -> None:
        n = 0
        started.wait()
        try:
            while True:
                assert s.count(topics=[TOPICS[0]]) == want
                n += 1
        except logsvandrel.ClosedError:
            ended.append(n)
        except BaseException as e:  # noqa: BLE001
            ended.append(e)

    readers = [threading.Thread(target=reader) for _ in range(8)]
    for t in readers:
        t.start()
    started.wait()
    time.sleep(0.2)
    s.close()  # waits for the counts under way, refuses the rest
    for t in readers:
        t.join(30)
    assert all(isinstance(n, int) and n > 0 for n in ended) and len(ended) == 8, ended
    with logsvandrel.open(datadir) as again:  # freed: the directory can be opened again
        assert again.count(topics=[TOPICS[0]]) == want
