"""Shared by the tests of the package marloxio (tests/test_marloxio*.py).

The package is tested as installed (`pip install .`, as `make check` does):
the source tree's marloxio/ has no built core, and `python -m pytest` run
from the repository puts the repository first on sys.path, so it is taken
off before marloxio is imported. Child interpreters get PYTHONSAFEPATH for
the same reason.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
EXAMPLES = REPO / "examples"
BUILD = Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")).resolve()
INFO = BUILD / "marlox-info"
MERGE = BUILD / "marlox-merge"

sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO]

import marloxio  # noqa: E402


def run_python(code: str, timeout: float = 120, cwd: Path | None = None) -> subprocess.CompletedProcess:
    """`code` (dedented) in a fresh interpreter of the one running the
    tests, with the raw-file builder importable and the installed marloxio
    found; output as text."""
    env = dict(os.environ, PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout, cwd=cwd)


def program(path: Path) -> Path:
    if not path.exists():
        pytest.fail(f"{path} is not built (set MARLOX_BUILD_DIR to the build directory)")
    return path


def info_json(*paths: str | bytes) -> list[dict]:
    """What marlox-info --json writes for the files, parsed."""
    p = subprocess.run([str(program(INFO)), "--json", "--", *paths], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return json.loads(p.stdout)


def summary_fields_merged(path) -> bool:
    """Whether the summary already carries start_time, comment and complete
    (they are built beside this package and arrive with the merge)."""
    return "complete" in marloxio.info(path)


def skip_without_summary_fields(path) -> None:
    if not summary_fields_merged(path):
        pytest.skip("summary fields not merged yet")
