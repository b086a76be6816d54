"""verify() finds a damaged value index file, with the library's line."""

from __future__ import annotations

import pathlib
import random
import time

import logsvandrel

from .reference import make_logs


def test_verify_finds_a_damaged_run_file(datadir: pathlib.Path) -> None:
    with logsvandrel.open(datadir) as s:
        s.insert(make_logs(random.Random(1), blocks=25000))  # about 75,000 logs
    # Opened again, the indexer builds one run over all of them, which is
    # large enough to get a run file.
    with logsvandrel.open(datadir) as s:
        deadline = time.monotonic() + 120
        while not (runs := sorted(datadir.glob("*.r.qev"))):
            assert time.monotonic() < deadline, "no run file was written"
            time.sleep(0.05)
        assert s.verify() == logsvandrel.Verified(problems=0, lines=())
        with open(runs[0], "r+b") as f:  # one byte flipped under the store's mapping
            f.seek(runs[0].stat().st_size // 2)
            byte = f.read(1)[0]
            f.seek(-1, 1)
            f.write(bytes([byte ^ 0xFF]))
        found = s.verify()
        assert found.problems == len(found.lines) >= 1
        assert any(str(runs[0]) in line and "checksum mismatch" in line for line in found.lines), found.lines
        assert all(line.startswith("ERR [src/") for line in found.lines)
