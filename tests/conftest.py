"""Shared by the Python tests: the raw-file builder (examples/rawfile.py) is
importable as `rawfile`, and `raw_path` writes built bytes to a file."""

import os
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
if EXAMPLES not in sys.path:
    sys.path.insert(0, EXAMPLES)


@pytest.fixture
def raw_path(tmp_path):
    """raw_path(data, name="channel.raw") writes data into the test's
    temporary directory and returns the file's path (a pathlib.Path)."""
    def write(data: bytes, name: str = "channel.raw"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write
