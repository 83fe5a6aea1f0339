"""Helpers of the Python module's tests."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` (dedented) in a fresh interpreter of the one running the
    tests, with the raw-file builder importable (and marlox found where the
    tests found it); returns the finished
    process with its output as text."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [EXAMPLES, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout)
