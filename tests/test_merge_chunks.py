"""marlox-merge on tables of several hundred thousand rows, which it makes in
chunks on several threads when it may run on more than one processor: the
table and the progress lines must be the bytes of the plain row loop, here
computed the slow way, on all processors, on two and on one alone."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from support.programs import MERGE, chan, listing, write_inputs


def slow_merge(specs: list[dict]) -> tuple[bytes, bytes]:
    """The merged table and the progress lines, row by row: the row time is
    the smallest cursor * dt + offset among the channels with samples left,
    and every channel whose next time equals it moves on. Python's "%f" and
    "%g" are exact, as glibc's printf is."""
    table = [b"%30s" % (b"Time [" + specs[0]["time_unit"] + b"]")]
    table += [b"%30s" % (s["name"] + b" [" + s["unit"] + b"]") for s in specs]
    table.append(b"\n")
    progress = []
    counts = [len(s["samples"]) for s in specs]
    tails = [b" / %d " % n for n in counts]
    cursors = [0] * len(specs)
    live = [k for k in range(len(specs)) if counts[k]]
    blank = b" " * 30
    while live:
        nxt = {k: cursors[k] * specs[k]["dt"] + specs[k]["offset"] for k in live}
        t = min(nxt.values())
        progress.append(b"%.9g  1 " % t + b"".join(b"%d%s" % (c, tail) for c, tail in zip(cursors, tails)) + b"\n")
        line = [b"%30.9f" % t]
        for k, s in enumerate(specs):
            if k in nxt and nxt[k] == t:
                line.append(b"%30.9f" % s["samples"][cursors[k]])
                cursors[k] += 1
            else:
                line.append(blank)
        line.append(b"\n")
        table.append(b"".join(line))
        live = [k for k in live if cursors[k] < counts[k]]
    return b"".join(table), b"".join(progress)


def values(n: int, scale: float) -> list[float]:
    # + 0.0: the reader scales every sample, which turns -0.0 into 0.0.
    return [(k % 1999 - 999) * scale + 0.0 for k in range(n)]


# Each case runs to several hundred thousand rows, many chunks' worth.
CASES = {
    # One grid, channels of different lengths: the shorter ones end midway
    # and leave blank cells behind them.
    "equal_intervals": [chan(values(300_000, 0.25), dt=1e-3, name=b"a"),
                        chan(values(250_000, -1e-3), dt=1e-3, name=b"b", unit=b"bar"),
                        chan(values(120_001, 3.5), dt=1e-3, name=b"c"),
                        chan(values(7, 1.0), dt=1e-3, name=b"d")],
    # Grids that meet every second row, in between, and seldom exactly.
    "mixed_intervals": [chan(values(120_000, 0.5), dt=1e-3, name=b"a"),
                        chan(values(60_000, 2.0), dt=2e-3, name=b"b"),
                        chan(values(200_000, -0.125), dt=5e-4, name=b"c"),
                        chan(values(150_000, 1e-6), dt=3e-4, name=b"d")],
    # Interval 0: 200,000 rows at one time, one sample each, across many
    # chunk boundaries, then the other channel alone.
    "interval_0": [chan(values(200_000, 1.0), dt=0.0, offset=5.0, name=b"zero"),
                   chan(values(150_000, 2.0), dt=1e-4, name=b"b")],
    # k * 0.1 + 0.3 and (k + 3) * 0.1 tie for some k and miss by a rounding
    # for others, so whether a row holds both or one depends on the bits.
    "offsets_that_tie_by_rounding": [chan(values(250_000, 1.0), dt=0.1, name=b"a"),
                                     chan(values(250_000, -1.0), dt=0.1, offset=0.3, name=b"b"),
                                     chan(values(100_000, 0.5), dt=0.3, offset=-0.0, name=b"c")],
    # One long channel: row times near zero, printed in the exponent form,
    # and a cursor that gains digits in the middle of chunks.
    "one_long_channel": [chan(values(1_100_000, 7.0), dt=1e-9, offset=-5e-4, name=b"long")],
}


def cpu_sets() -> dict[str, set[int] | None]:
    mine = sorted(os.sched_getaffinity(0))
    sets = {"all_processors": None, "one_processor": {mine[0]}}
    if len(mine) >= 2:
        sets["two_processors"] = set(mine[:2])
    return sets


@pytest.fixture(scope="module", params=list(CASES))
def chunked_case(request, tmp_path_factory):
    specs = CASES[request.param]
    d = tmp_path_factory.mktemp(request.param)
    paths = [str(d / p) for p in write_inputs(d, specs)]
    table, progress = slow_merge(specs)
    assert table.count(b"\n") > 200_000
    return paths, table, progress


@pytest.mark.parametrize("cpus", list(cpu_sets()))
def test_a_merge_of_many_chunks_is_the_row_loop_byte_for_byte(tmp_path, chunked_case, cpus):
    paths, table, progress = chunked_case
    allowed = cpu_sets()[cpus]
    p = subprocess.run([str(MERGE), *paths, "out.txt"], cwd=tmp_path, capture_output=True, timeout=300,
                       preexec_fn=(lambda: os.sched_setaffinity(0, allowed)) if allowed else None)
    assert (p.stderr, p.returncode) == (b"", 0)
    head = listing(*paths, "out.txt") + b"".join(p_.encode() + b"\n" for p_ in paths)
    assert p.stdout[:len(head)] == head
    assert_same_lines("progress", p.stdout[len(head):], progress)
    assert_same_lines("table", (tmp_path / "out.txt").read_bytes(), table)


def assert_same_lines(what: str, got: bytes, want: bytes) -> None:
    """Compared in one piece; a mismatch is reported by its first line."""
    if got == want:
        return
    g, w = got.split(b"\n"), want.split(b"\n")
    first = next((i for i, (a, b) in enumerate(zip(g, w)) if a != b), min(len(g), len(w)))
    pytest.fail(f"{what}: line {first} of {len(w)} differs: {g[first:first + 1]!r} against {w[first:first + 1]!r}")


def test_a_failing_table_file_stops_every_thread(tmp_path):
    """A full disk in the middle of a chunked table: the message once, status
    1, the progress lines so far a prefix of the whole."""
    specs = CASES["equal_intervals"]
    paths = write_inputs(tmp_path, specs)
    _, progress = slow_merge(specs)
    p = subprocess.run([str(MERGE), *paths, "/dev/full"], cwd=tmp_path, capture_output=True, timeout=300)
    assert (p.stderr, p.returncode) == (b"cannot write '/dev/full': No space left on device\n", 1)
    head = listing(*paths, "/dev/full") + b"".join(x.encode() + b"\n" for x in paths)
    assert p.stdout.startswith(head)
    assert progress.startswith(p.stdout[len(head):])
