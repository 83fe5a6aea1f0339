"""Fresh processes: an interpreter running a snippet, and a program measured
on its own (exit status, wall time, peak resident memory)."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

from support.programs import CONVERT, EXAMPLES, program


def run_python(code: str, timeout: float = 120, cwd: Path | None = None) -> subprocess.CompletedProcess:
    """`code` (dedented) in a fresh interpreter of the one running the
    tests, with the raw-file builder importable and the installed marlox and
    marloxio found (PYTHONSAFEPATH keeps the source tree's marloxio/ off the
    path); output as text."""
    env = dict(os.environ, PYTHONSAFEPATH="1",
               PYTHONPATH=os.pathsep.join(filter(None, [str(EXAMPLES), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=timeout, cwd=cwd)


# Runs one program and reports its wall time and peak memory. A small
# interpreter of its own starts it: Linux keeps the resident size a process
# had before exec in its peak, so the program must be started by a process
# that is small, not by the test run, which holds whole tables.
MEASURE = r"""
import json, os, signal, sys, time
out, err, result, timeout = sys.argv[1:5]
argv = sys.argv[5:]
flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
start = time.monotonic()
pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
    (os.POSIX_SPAWN_OPEN, 1, out, flags, 0o644), (os.POSIX_SPAWN_OPEN, 2, err, flags, 0o644)])
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(int(timeout))
_, status, usage = os.wait4(pid, 0)
seconds = time.monotonic() - start
with open(result, "w") as f:
    json.dump([os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss * 1024], f)
"""


@dataclass
class Measured:
    out: bytes
    err: bytes
    status: int
    seconds: float
    peak: int  # bytes of resident memory at the most


def measure(argv: list, cwd: Path, timeout: int = 300) -> Measured:
    """Runs argv in cwd; standard output and error go through files. A run
    killed by a signal (the timeout's included) fails the test."""
    program(Path(argv[0]))
    files = [cwd / ".stdout", cwd / ".stderr", cwd / ".result"]
    subprocess.run([sys.executable, "-c", MEASURE, *map(str, files), str(timeout), *map(str, argv)],
                   cwd=cwd, check=True, timeout=timeout + 60)
    status, seconds, peak = json.loads(files[2].read_text())
    m = Measured(files[0].read_bytes(), files[1].read_bytes(), status, seconds, peak)
    for f in files:
        f.unlink()
    assert m.status >= 0, f"killed by signal {-m.status} after {seconds:.1f} s"
    return m


# --- an address-space limit ------------------------------------------------------

def with_address_space(limit: int):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return set_limit


def run_limited(argv: list[str], cwd: Path, limit: int, stdout=subprocess.DEVNULL) -> subprocess.CompletedProcess:
    """argv under an address-space limit; standard output is dropped unless
    asked for (the merger's progress lines are tested elsewhere)."""
    return subprocess.run(argv, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=120, preexec_fn=with_address_space(limit))


def smallest_start(cwd: Path, probe: list[str] | None = None) -> int:
    """The least address space (to 1 MiB) in which the probe, by default
    marlox-convert printing its usage text, starts and succeeds without any
    memory of its own."""
    probe = probe or [str(program(CONVERT))]
    lo, hi = 1 << 20, 1 << 30
    assert run_limited(probe, cwd, hi).returncode == 0
    while hi - lo > 1 << 20:
        mid = (lo + hi) // 2
        if run_limited(probe, cwd, mid).returncode == 0:
            hi = mid
        else:
            lo = mid
    return hi
