"""The value index from Python: its coverage, waiting for it, its threads."""

from __future__ import annotations

import pathlib
import random

import pytest

import logsvandrel
from logsvandrel._lib import function, library

from .reference import TOPICS, brute_count, make_logs

needs_index_calls = pytest.mark.skipif(
    not hasattr(library(), "qev_index_wait"), reason="this library has no qev_index_wait yet"
)


@needs_index_calls
def test_waiting_for_the_index_covers_every_log(datadir: pathlib.Path) -> None:
    logs = make_logs(random.Random(21), blocks=2000)
    with logsvandrel.open(datadir) as s:
        s.insert(logs)
        state = s.wait_indexed(timeout=120)
        assert state.complete and not state.lagging
        assert state.logs == s.logs == len(logs)
        assert state.unindexed_logs == 0 and state.file_logs + state.run_logs == len(logs)
        assert s.index_state().complete
        assert s.count(topics=[TOPICS[1]]) == brute_count(logs, topics=[TOPICS[1]])


@needs_index_calls
def test_index_threads_are_set_and_bounded(store: logsvandrel.Store) -> None:
    for asked, want in [(3, 3), (1, 1), (1000, 64)]:
        store.set_index_threads(asked)
        assert store.index_state().threads == want, asked
    store.set_index_threads(0)  # the default: the machine's threads, at most 64
    assert 1 <= store.index_state().threads <= 64
    with pytest.raises(ValueError):
        store.set_index_threads(-1)


def test_a_call_the_library_lacks_is_named() -> None:
    with pytest.raises(logsvandrel.LibraryNotFoundError) as e:
        function(library(), "qev_no_such_call")
    assert "has no qev_no_such_call: it is older than this package" in str(e.value)
