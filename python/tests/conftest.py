"""Fixtures of the package's suites: the just-built library and qev (from
LOGSVANDREL_LIBRARY and QEV_BINARY, or the release build tree beside this
directory), data directories, and anvil (QEV_ANVIL; the suites that need a
node skip without it, CI sets it)."""

from __future__ import annotations

import os
import pathlib
import random
import shutil
from collections.abc import Iterator

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
os.environ.setdefault("LOGSVANDREL_LIBRARY", str(ROOT / "build" / "release" / "liblogsvandrel.so.1"))
os.environ.setdefault("QEV_BINARY", str(ROOT / "build" / "release" / "tools" / "qev"))

import logsvandrel  # noqa: E402

from .node import Anvil  # noqa: E402
from .reference import make_logs  # noqa: E402


@pytest.fixture(autouse=True)
def _free_the_disk(tmp_path: pathlib.Path) -> Iterator[None]:
    """Each store reserves its page files on disk whole (about 67 MB): a
    test's directory goes as soon as the test ends, so that a run holds a few
    stores at a time and leaves none behind."""
    yield
    shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture
def datadir(tmp_path: pathlib.Path) -> pathlib.Path:
    d = tmp_path / "store"
    d.mkdir()
    return d


@pytest.fixture
def store(datadir: pathlib.Path) -> Iterator[logsvandrel.Store]:
    with logsvandrel.open(datadir) as s:
        yield s


@pytest.fixture(scope="session")
def qev() -> str:
    path = os.environ["QEV_BINARY"]
    if not os.access(path, os.X_OK):
        pytest.fail(f"QEV_BINARY={path} is not an executable: build the release preset first")
    return path


@pytest.fixture(scope="session")
def sample_logs() -> list[dict[str, object]]:
    """Logs of 400 blocks over a few addresses and topic values."""
    return make_logs(random.Random(25), blocks=400)


@pytest.fixture(scope="session")
def anvil() -> Iterator[Anvil]:
    """One anvil for the session, with two emitters and their logs."""
    if not os.environ.get("QEV_ANVIL"):
        pytest.skip("QEV_ANVIL is not set: this test needs an anvil binary, named by QEV_ANVIL")
    node = Anvil(os.environ["QEV_ANVIL"])
    try:
        node.emit_random(random.Random(7), emitters=2, transactions=24)
        yield node
    finally:
        node.stop()
