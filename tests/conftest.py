"""Shared by the Python tests: the raw-file builder (examples/rawfile.py) is
importable as `rawfile`, the helpers in tests/support/ as `support.*`, and
the package marloxio is the installed one.

The package is tested as installed (`pip install .`, as `make check` does):
the source tree's marloxio/ has no built core, and `python -m pytest` run
from the repository puts the repository first on sys.path, so it is taken
off here, before any test module imports marloxio. Child interpreters get
PYTHONSAFEPATH for the same reason (support.processes.run_python).

Fixtures: `raw_path` writes built bytes to a file; `big_merge` is a merge of
several megabytes of table and progress lines. Every session also checks
that the system's special files the tests write to are still what they
were: the tests run as root, so a writer that renames a temporary over its
output would replace /dev/full or /dev/stdout for every later program.
"""

import os
import stat
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != REPO]
for d in (str(REPO / "examples"), str(TESTS)):
    if d not in sys.path:
        sys.path.insert(0, d)


@pytest.fixture
def raw_path(tmp_path):
    """raw_path(data, name="channel.raw") writes data into the test's
    temporary directory and returns the file's path (a pathlib.Path)."""
    def write(data: bytes, name: str = "channel.raw"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write


@pytest.fixture(scope="module")
def big_merge(tmp_path_factory):
    """Two channels whose table and progress output run to several megabytes
    each, more than one buffer block; their grids interleave, so every row
    holds one of the two. Returns (input paths, table, progress lines)."""
    from support.programs import chan, merged, write_inputs
    n = 100_000
    specs = [chan([k * 0.5 - 7 for k in range(n)], dt=2.0),
             chan([-k * 1e-3 for k in range(n)], dt=2.0, offset=1.0, name=b"B")]
    rows = []
    for k in range(n):
        rows.append((k * 2.0, [k * 0.5 - 7, None]))
        rows.append((k * 2.0 + 1.0, [None, -k * 1e-3]))
    d = tmp_path_factory.mktemp("big_merge")
    paths = [str(d / p) for p in write_inputs(d, specs)]
    table, progress = merged(specs, rows)
    assert len(table) > 3 * 4 << 20 and len(progress) > 4 << 20
    return paths, table, progress


# (path, what it must be): a character device, or a link to where it leads.
SPECIAL_FILES = [("/dev/null", "device"), ("/dev/full", "device"), ("/dev/zero", "device"),
                 ("/dev/stdout", "/proc/self/fd/1"), ("/dev/stderr", "/proc/self/fd/2")]


def special_files_changed() -> list[str]:
    changed = []
    for path, want in SPECIAL_FILES:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            changed.append(f"{path} is gone")
            continue
        if want == "device":
            if not stat.S_ISCHR(st.st_mode):
                changed.append(f"{path} is no longer a character device")
        elif not stat.S_ISLNK(st.st_mode) or os.readlink(path) != want:
            changed.append(f"{path} is no longer a link to {want}")
    return changed


@pytest.fixture(scope="session", autouse=True)
def special_files_stay():
    before = special_files_changed()
    if before:
        pytest.exit("the machine's special files are broken before the tests: " + "; ".join(before), 3)
    yield
    after = special_files_changed()
    assert not after, "a test replaced the machine's special files: " + "; ".join(after)
