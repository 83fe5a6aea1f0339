"""The built programs and what they write, computed independently: numbers
as the C library's own snprintf formats them, tables cell by cell."""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from rawfile import channel

REPO = Path(__file__).resolve().parent.parent.parent
EXAMPLES = REPO / "examples"
BUILD = Path(os.environ.get("MARLOX_BUILD_DIR", REPO / "build")).resolve()
CONVERT = BUILD / "marlox-convert"
MERGE = BUILD / "marlox-merge"
INFO = BUILD / "marlox-info"

_libc = ctypes.CDLL(None)
_libc.snprintf.restype = ctypes.c_int
_buf = ctypes.create_string_buffer(1024)


def c_format(fmt: bytes, x: float) -> bytes:
    """What C's snprintf makes of one double."""
    n = _libc.snprintf(_buf, len(_buf), fmt, ctypes.c_double(x))
    assert 0 <= n < len(_buf)
    return _buf.raw[:n]


def bits(a) -> list[int]:
    """The exact bit patterns of float64 values (NaN payloads, -0.0 and
    all), from a list, an array or anything numpy takes."""
    return np.asarray(a, dtype=np.float64).view(np.uint64).tolist()


def program(path: Path) -> Path:
    """path, failing the test (not skipping it) when it is not built."""
    if not path.exists():
        pytest.fail(f"{path} is not built (set MARLOX_BUILD_DIR to the build directory)")
    return path


def sanitized() -> bool:
    """Whether the programs under test carry AddressSanitizer or
    ThreadSanitizer (whose runtimes reserve shadow memory of their own)."""
    if not CONVERT.exists():
        return False
    data = CONVERT.read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


@dataclass
class Run:
    out: bytes
    err: bytes
    status: int


def run(prog: Path, *args, cwd: Path, merge_streams: bool = False, timeout: float = 120) -> Run:
    p = subprocess.run([str(program(prog)), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merge_streams else subprocess.PIPE,
                       timeout=timeout)
    return Run(p.stdout, p.stderr or b"", p.returncode)


def files(d: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}


# --- marlox-convert -----------------------------------------------------------

def single_table(e) -> bytes:
    """The converter's table for a scenario's Expected: 25-wide cells, 9
    decimals."""
    lines = [b"%25s%25s\n" % (b"Time", e.name), b"%25s%25s\n" % (e.time_unit, e.unit)]
    lines += [c_format(b"%25.9f", t) + c_format(b"%25.9f", v) + b"\n"
              for t, v in zip(e.times, e.values)]
    return b"".join(lines)


# --- marlox-merge ------------------------------------------------------------

def listing(*args, program: Path = MERGE) -> bytes:
    """The merger's first console lines for `marlox-merge args...` (started
    as `program`, by default the built one)."""
    argv = [str(program).encode(), *(a if isinstance(a, bytes) else str(a).encode() for a in args)]
    return b"number of CLI-arguments: %d\n" % len(argv) + b"".join(
        b"%5d:   %s\n" % (i, a) for i, a in enumerate(argv))


def chan(samples, dt=1.0, offset=0.0, name=b"A", unit=b"V", time_unit=b"s") -> dict:
    """A float64 channel without scaling, so the values are the samples."""
    return dict(samples=samples, dt=dt, offset=offset, name=name, unit=unit, time_unit=time_unit)


def build(spec: dict) -> bytes:
    return channel(spec["samples"], "float64", trafo=0, dt=spec["dt"], time_offset=spec["offset"],
                   name=spec["name"], unit=spec["unit"], time_unit=spec["time_unit"])


def write_inputs(d: Path, specs: list[dict]) -> list[str]:
    """One file per distinct spec (a spec listed twice is one file named
    twice); returns the input paths in order."""
    names: dict[int, str] = {}
    for spec in specs:
        if id(spec) not in names:
            names[id(spec)] = f"in{len(names)}.raw"
            (d / names[id(spec)]).write_bytes(build(spec))
    return [names[id(s)] for s in specs]


def merged(specs: list[dict], rows: list) -> tuple[bytes, bytes]:
    """The merged table and the progress lines for the expected rows, each
    row (time, [value or None per channel])."""
    cell = lambda text: b"%30s" % text  # noqa: E731
    table = [cell(b"Time [" + specs[0]["time_unit"] + b"]")]
    table += [cell(s["name"] + b" [" + s["unit"] + b"]") for s in specs]
    table.append(b"\n")
    progress = []
    cursors = [0] * len(specs)
    for t, values in rows:
        assert len(values) == len(specs)
        progress.append(c_format(b"%.9g", t) + b"  1 " + b"".join(
            b"%d / %d " % (c, len(s["samples"])) for c, s in zip(cursors, specs)) + b"\n")
        table.append(c_format(b"%30.9f", t))
        for k, v in enumerate(values):
            table.append(b" " * 30 if v is None else c_format(b"%30.9f", v))
            cursors[k] += v is not None
        table.append(b"\n")
    assert cursors == [len(s["samples"]) for s in specs], "the rows must use every sample"
    return b"".join(table), b"".join(progress)


# --- marlox-info ---------------------------------------------------------------

def info_json(*paths: str | bytes) -> list[dict]:
    """What marlox-info --json writes for the files, parsed."""
    p = subprocess.run([str(program(INFO)), "--json", "--", *paths], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120)
    return json.loads(p.stdout)
