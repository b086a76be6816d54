"""The package as a user installs it: `pip install --no-build-isolation` of
a copy of this directory into a new virtual environment that sees the
system's packages (setuptools, wheel), with no package index, then used
from outside the source tree."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

from .conftest import ROOT

PROGRAM = """
import importlib.metadata, pathlib, sys, logsvandrel
assert importlib.metadata.version("logsvandrel") == logsvandrel.__version__
here = pathlib.Path(logsvandrel.__file__).resolve()
assert here.is_relative_to(pathlib.Path(sys.prefix).resolve()), here
assert (here.parent / "py.typed").is_file()
with logsvandrel.open(sys.argv[1]) as s:
    s.insert([{"blockNumber": "0x5", "address": "0x" + "11" * 20, "topics": ["0x" + "22" * 32]}] * 3)
    print(s.count(address="0x" + "11" * 20), s.count(topics=["0x" + "22" * 32]), s.blocks)
"""


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path: pathlib.Path) -> None:
    source = tmp_path / "source"
    shutil.copytree(
        ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build", ".pytest_cache")
    )
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    r = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", str(source)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    store = tmp_path / "store"
    store.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    r = subprocess.run([str(python), "-c", PROGRAM, str(store)], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["3", "3", "6"]
