"""Tables large enough that marlox-convert and print() make them in chunks
on two threads: every byte as C's snprintf("%25.9f") gives it, across the
chunk boundaries and with lines of very different lengths; a full disk
reported as for a small table.

The programs are taken from $MARLOX_BUILD_DIR (default: build/ in the
repository)."""

import math
import os
import random
import subprocess

import pytest

import rawfile

from support.programs import CONVERT, c_format


def c_fixed(x: float) -> bytes:
    return c_format(b"%25.9f", x)


SAMPLES = 150_001


def values() -> list[float]:
    rng = random.Random(5)
    v = []
    for i in range(SAMPLES):
        if 70_000 <= i < 85_000:
            v.append(rng.choice([1e300, -1.7976931348623157e308, 123456789012345678.0]))
        elif i % 1000 == 7:
            v.append(rng.choice([math.inf, -math.inf, math.nan, -0.0, 5e-324, 2.0**64]))
        else:
            v.append(rng.uniform(-10, 10) if i % 3 else (rng.randrange(2000) + 0.5) / 1e9)
    return v


@pytest.fixture(scope="module")
def big_channel(tmp_path_factory):
    d = tmp_path_factory.mktemp("big")
    samples = values()
    dt, offset = 1e-3, -3.25
    raw = d / "big.raw"
    raw.write_bytes(rawfile.channel(samples, "float64", dt=dt, time_offset=offset, trafo=0, name=b"Big"))
    table = [b"%25s%25s\n" % (b"Time", b"Big"), b"%25s%25s\n" % (b"s", b"V")]
    # The reader scales every sample (x * 1.0 + 0.0: -0.0 becomes 0.0).
    table += [c_fixed(i * dt + offset) + c_fixed(x * 1.0 + 0.0) + b"\n" for i, x in enumerate(samples)]
    return raw, b"".join(table)


def test_convert_writes_a_chunked_table_byte_for_byte(tmp_path, big_channel):
    raw, want = big_channel
    out = tmp_path / "big.txt"
    r = subprocess.run([str(CONVERT), str(raw), str(out)], capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert out.read_bytes() == want


def test_convert_on_one_core_writes_the_same_table(tmp_path, big_channel):
    raw, want = big_channel
    out = tmp_path / "big.txt"
    r = subprocess.run([str(CONVERT), str(raw), str(out)], capture_output=True,
                       preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
    assert r.returncode == 0
    assert out.read_bytes() == want


def test_print_writes_the_same_chunked_table(tmp_path, big_channel):
    marlox = pytest.importorskip("marlox")
    raw, want = big_channel
    out = tmp_path / "print.txt"
    marlox.marlox(os.fsencode(raw)).print(os.fsencode(out))
    assert out.read_bytes() == want


def test_convert_reports_a_full_disk_for_a_chunked_table(big_channel):
    raw, _ = big_channel
    r = subprocess.run([str(CONVERT), str(raw), "/dev/full"], capture_output=True)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"cannot write '/dev/full': No space left on device\n")


def test_the_blocks_reserved_for_a_table_are_the_tables_own(tmp_path, big_channel):
    """The converter reserves a big table's blocks before writing it; what
    it reserves must be no more than the table fills, or every table would
    leave unused blocks behind its end (the file's size does not show them)."""
    raw, want = big_channel
    out = tmp_path / "big.txt"
    out.write_bytes(b"x" * (2 * len(want)))  # an older, longer file: truncated, its blocks given back
    r = subprocess.run([str(CONVERT), str(raw), str(out)], capture_output=True)
    assert r.returncode == 0
    fd = os.open(out, os.O_RDONLY)
    try:
        os.fsync(fd)
        st = os.fstat(fd)
    finally:
        os.close(fd)
    assert st.st_size == len(want)
    block = st.st_blksize
    assert st.st_blocks * 512 <= -(-st.st_size // block) * block + 16 * block
