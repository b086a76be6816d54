"""verify() finds a damaged value index file, with the library's line."""

from __future__ import annotations

import pathlib
import random

import logsvandrel

from .reference import make_logs


def test_verify_finds_a_damaged_run_file(datadir: pathlib.Path) -> None:
    with logsvandrel.open(datadir) as s:
        s.insert(make_logs(random.Random(1), blocks=25000))  # about 75,000 logs
    # Opened again, the indexer builds one run over all of them, large enough
    # to get a run file; once the index is complete its files stay as they are.
    with logsvandrel.open(datadir) as s:
        assert s.wait_indexed(timeout=120).complete
        runs = sorted(datadir.glob("*.r.qev"))
        assert runs, "no run file was written"
        assert s.verify() == logsvandrel.Verified(problems=0, lines=())
        for run in runs:  # one byte of each flipped under the store's mapping
            with open(run, "r+b") as f:
                f.seek(run.stat().st_size // 2)
                byte = f.read(1)[0]
                f.seek(-1, 1)
                f.write(bytes([byte ^ 0xFF]))
        found = s.verify()
        assert found.problems == len(found.lines) >= 1
        assert all(line.startswith("ERR [src/") for line in found.lines)
        assert any(str(run) in line for run in runs for line in found.lines), found.lines
