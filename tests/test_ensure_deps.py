"""tools/ensure-deps.sh --build, the first step of `make demo`, on a machine
that lacks some of the build tools: it asks apt for exactly the missing ones
among the compiler, CMake, make and Python 3, never for GoogleTest or clang,
and makes no .venv.

The script runs with a PATH of stubs only: an `apt-get` that records its
arguments, and an empty script for every tool the machine is meant to have.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "tools" / "ensure-deps.sh"
BASH = shutil.which("bash") or "/bin/bash"
BUILD_TOOLS = {"g++": "g++", "cmake": "cmake", "make": "make", "python3": "python3"}


def stub(directory: Path, name: str, body: str = "exit 0") -> None:
    path = directory / name
    path.write_text(f"#!{BASH}\n{body}\n")
    path.chmod(0o755)


def run_build_mode(tmp_path: Path, present: set[str]) -> tuple[subprocess.CompletedProcess[str], list[str]]:
    """Runs a copy of the script (so that a .venv it made would show in
    tmp_path) with only the stubs on PATH; returns the run and apt's calls."""
    tools = tmp_path / "tools"
    tools.mkdir()
    shutil.copy(SCRIPT, tools / "ensure-deps.sh")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "apt-calls"
    stub(bin_dir, "apt-get", f'echo "$*" >> {calls}')
    stub(bin_dir, "sudo", 'exec "$@"')
    stub(bin_dir, "id", f"echo {os.getuid()}")
    for command in present:
        stub(bin_dir, command)
    run = subprocess.run([BASH, str(tools / "ensure-deps.sh"), "--build"],
                         env={"PATH": str(bin_dir)}, capture_output=True, text=True, timeout=60)
    return run, calls.read_text().splitlines() if calls.exists() else []


@pytest.mark.parametrize("present", [
    set(),
    {"g++", "make"},
    {"cmake", "python3"},
    set(BUILD_TOOLS),
], ids=lambda p: "+".join(sorted(p)) or "nothing")
def test_build_mode_installs_only_the_missing_build_tools(tmp_path, present):
    run, calls = run_build_mode(tmp_path, present)
    assert run.returncode == 0, run.stderr
    missing = [package for command, package in BUILD_TOOLS.items() if command not in present]
    if missing:
        assert calls == ["update -qq", "install -y -qq " + " ".join(missing)]
        assert run.stdout == f"installing: {' '.join(missing)}\n"
    else:
        assert calls == []
        assert run.stdout == ""
    assert not (tmp_path / ".venv").exists()


def test_unknown_option_is_refused_before_anything_is_installed(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stub(bin_dir, "apt-get", f"touch {tmp_path / 'apt-ran'}")
    run = subprocess.run([BASH, str(SCRIPT), "--demo"], env={"PATH": str(bin_dir)},
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (
        2, "", "usage: tools/ensure-deps.sh [--build | --python]\n")
    assert not (tmp_path / "apt-ran").exists()
